/*
 * JSON document access: parse a text, read one value by a bracket path,
 * release the document. Implemented over json-c.
 *
 * A bracket path is a sequence of steps such as "[vexaCommData][list][0][n]":
 * a step names an object member or, on an array, gives a zero-based index.
 */
#ifndef KESJSON_H
#define KESJSON_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Opaque document handle; NULL means "no document". */
typedef void *JSONode;

/*
 * Parses a complete JSON text ending in a zero byte. Returns NULL when the
 * text is not exactly one JSON value (empty, truncated, trailing garbage, more
 * than 32 levels deep) or is the JSON null.
 */
JSONode JSON_Parser(const char *text);

/*
 * Writes the text of the value at `path` into `buf` (at most len - 1
 * characters, always terminated; a longer value is cut): a string without its
 * quotes and with escapes decoded, a number as written, true/false, an object
 * or array as compact JSON in document order. Writes "NULL" when the path
 * leads to no value or the document is NULL. Returns 0 when a value was found,
 * -1 otherwise (a JSON null counts as no value; an empty path means the
 * whole document). Nothing is written when buf is NULL or len <= 0.
 */
int JSON_Get(JSONode node, const char *path, char *buf, int len);

/* Releases *pnode and sets it to NULL; a NULL handle is a no-op. */
void JSON_Destory(JSONode *pnode);

#ifdef __cplusplus
}

/*
 * The whole text of the value at `path`, in the same form as JSON_Get but
 * never cut; "NULL" when there is no value. For callers that store and parse
 * objects again, where a cut text would be a corrupt document.
 */
std::string JSON_GetText(JSONode node, const char *path);

/*
 * A handle of its own on the value at `path` (NULL when there is none), shared
 * with the document by reference count: it stays valid after the document is
 * released and is released itself by JSON_Destory. Lets a caller keep part of
 * a parsed document without printing it and parsing the text again. Neither
 * handle may be used by two threads at once. Of a compact document (below)
 * it is a compact copy of the value, with nothing shared.
 */
JSONode JSON_Share(JSONode node, const char *path);

/* The length of the compact text of the whole document (0 for NULL). */
size_t JSON_TextLength(JSONode node);

/*
 * A compact copy of the value at `path`: its compact text (what JSON_GetText
 * gives for an object or an array) in one block, read by walking that text.
 * Every function here takes it as it takes a parsed document and reads the
 * same texts from it; it costs about its text's length, where a parsed
 * document costs several times that. For documents kept long and read
 * seldom. NULL when the path leads to no value or memory runs out.
 */
JSONode JSON_Compact(JSONode node, const char *path);
#endif

#endif /* KESJSON_H */
