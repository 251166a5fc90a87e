/*
 * Reading the item texts of get and set requests. A text that is one JSON
 * object is read as JSON: the name is its member "n", the value its member
 * "sv", "v" or "bv" (strings decoded, numbers and booleans as written). Any
 * other text is read by the older grammar "%*[^:]:\"%[^\"]%*2c%*[^:]:%[^}]",
 * with the value's quotes trimmed.
 */
#ifndef REQUEST_TEXT_H
#define REQUEST_TEXT_H

#include <string>
#include <string_view>

namespace sn {

/*
 * The name and, when value is not null, the value of an item text. A part
 * that cannot be read is left empty. Throws only when memory runs out.
 */
void ParseRequest(std::string_view s, std::string *name, std::string *value);

} // namespace sn

#endif /* REQUEST_TEXT_H */
