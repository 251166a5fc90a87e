/*
 * Reading the item texts of get and set requests. A text that is one JSON
 * object is read as JSON: the name is its member "n", the value its member
 * "sv", "v" or "bv" (strings decoded, numbers and booleans as written). Any
 * other text is read by the older grammar "%*[^:]:\"%[^\"]%*2c%*[^:]:%[^}]",
 * with the value's quotes trimmed. Also: writing a value into a device command.
 */
#ifndef REQUEST_TEXT_H
#define REQUEST_TEXT_H

#include <string>
#include <string_view>

namespace sn {

/*
 * The name and, when value is not null, the value of an item text. A part
 * that cannot be read is left empty. When noDataPoint is not null it tells
 * whether the value member is a JSON null, object or array (read as an empty
 * value): no value a device can be set to. Throws only when memory runs out.
 */
void ParseRequest(std::string_view s, std::string *name, std::string *value, bool *noDataPoint = nullptr);

/*
 * A value as it goes into a device command: a JSON number, true or false
 * exactly as written, any other text (blanks around a number included) as a
 * JSON string, escaped once. The device can then always parse the command and
 * echo its session ID.
 */
std::string CommandValue(std::string_view value);

} // namespace sn

#endif /* REQUEST_TEXT_H */
