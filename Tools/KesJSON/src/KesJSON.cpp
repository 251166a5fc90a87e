// Stub: replaced by the json-c implementation.
#include "KesJSON.h"

extern "C" {
JSONode JSON_Parser(const char *) { return nullptr; }
int JSON_Get(JSONode, const char *, char *, int) { return -1; }
void JSON_Destory(JSONode *pnode) {
    if (pnode != nullptr) {
        *pnode = nullptr;
    }
}
}
std::string JSON_GetText(JSONode, const char *) { return "NULL"; }
