// JSON document access: what the device link reads out of device messages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KesJSON.h"

namespace {

// JSON_Destory takes the address of a handle and nulls it, while unique_ptr hands the deleter a
// bare pointer, so the pointer goes into a local handle first and that copy is what gets nulled.
// unique_ptr does not call its deleter for null, so a Doc made from a refused text needs no case
// of its own.
struct DocDeleter {
    void operator()(void *doc) const {
        JSONode handle = doc;
        JSON_Destory(&handle);
    }
};
using Doc = std::unique_ptr<void, DocDeleter>;

// A refused text gives an empty Doc, so a test that goes on to read from the result checks it
// against null first.
Doc Parse(const std::string &text) {
    return Doc(JSON_Parser(text.c_str()));
}

// A text as both forms of document: parsed, and its compact copy. Every read
// must give the same from each.
struct Form {
    const char *name;
    Doc doc;
};
// Each form owns its handle, so a test may release one without touching the other. The empty path
// given to JSON_Compact stands for the whole document. The compact copy is complete before
// push_back can move the first element, so front() is still valid when it is read.
std::vector<Form> BothForms(const std::string &text) {
    std::vector<Form> forms;
    forms.push_back({"parsed", Parse(text)});
    forms.push_back({"compact", Doc(JSON_Compact(forms.front().doc.get(), ""))});
    return forms;
}

// Reads into a 1024-byte buffer as the driver does.
std::string Get(JSONode doc, const char *path, int *rc = nullptr) {
    // The fill leaves no zero byte in the buffer, so the returned string ends where JSON_Get put
    // its terminator; a leftover zero cannot stand in for a missing one.
    char buf[1024];
    std::memset(buf, 'X', sizeof(buf));
    const int r = JSON_Get(doc, path, buf, sizeof(buf));
    if (rc != nullptr) {
        *rc = r;
    }
    return buf;
}

// A device message with every kind of value, white space between tokens and
// members deliberately out of alphabetical order.
const char *const kMessage = R"({ "vexaCommData" : {
  "commCmd" : 2055,
  "s" : "q\"b\\s\u00e9/d\n",
  "n" : 25.50, "neg" : -3, "e" : 1e3, "big" : -9007199254740993,
  "t" : true, "f" : false, "z" : null,
  "list" : [ [ 1 , 2 ] , [ { "k" : "v" } ] , [ ] ],
  "obj" : { "b" : 1 , "a" : [ "x/y" , 2.0 ] , "q" : "\"\t" , "z" : null },
  "0" : "member named zero", "" : "empty name",
  "k\"q" : "escaped name", "ctl" : "\u0001\u001F", "br" : "[{]}\"]",
  "dup" : 1, "dup" : [ "second" ]
} })";

// Reads every path both ways, through the caller's buffer and as a returned string, against the
// same row. The function returns void because ASSERT_NE needs that; a failed assertion leaves this
// helper, and the caller's loop still goes on to the other form.
void ExpectValueTexts(JSONode doc) {
    ASSERT_NE(doc, nullptr);
    struct Case {
        const char *path;
        const char *text;
        int rc;
    };
    // A path is walked one bracket at a time. For "[vexaCommData][list][1][0][k]" that is the
    // member list, its second element, the first element of that, then the member k, which reads
    // as v without quotes. An index may have leading zeros: "[list][00][0]" takes [1,2] and then
    // 1. A missing value and a JSON null both read as the text NULL with -1, so the return code is
    // what tells them from a device string that spells NULL.
    const Case cases[] = {
        // strings: quotes gone, escapes decoded, "/" as is
        {"[vexaCommData][s]", "q\"b\\s\xc3\xa9/d\n", 0},
        // numbers exactly as the device wrote them
        {"[vexaCommData][commCmd]", "2055", 0},
        {"[vexaCommData][n]", "25.50", 0},
        {"[vexaCommData][neg]", "-3", 0},
        {"[vexaCommData][e]", "1e3", 0},
        {"[vexaCommData][big]", "-9007199254740993", 0},
        {"[vexaCommData][t]", "true", 0},
        {"[vexaCommData][f]", "false", 0},
        // nested arrays by index
        {"[vexaCommData][list][0][1]", "2", 0},
        {"[vexaCommData][list][1][0][k]", "v", 0},
        {"[vexaCommData][list][00][0]", "1", 0},
        // objects and arrays compact, in document order, "/" unescaped,
        // doubles inside keep their text, strings inside re-escaped
        {"[vexaCommData][list][0]", "[1,2]", 0},
        {"[vexaCommData][list][2]", "[]", 0},
        {"[vexaCommData][obj]", R"({"b":1,"a":["x/y",2.0],"q":"\"\t","z":null})", 0},
        // on an object every step is a member name, digits included
        {"[vexaCommData][0]", "member named zero", 0},
        {"[vexaCommData][]", "empty name", 0},
        {"[vexaCommData][k\"q]", "escaped name", 0},
        // control characters decoded; brackets and quotes inside strings are text
        {"[vexaCommData][ctl]", "\x01\x1f", 0},
        {"[vexaCommData][br]", "[{]}\"]", 0},
        // a repeated name: the last value, as json-c keeps it
        {"[vexaCommData][dup][0]", "second", 0},
        // no value
        {"[vexaCommData][z]", "NULL", -1},
        {"[vexaCommData][obj][z]", "NULL", -1},
        {"[vexaCommData][nope]", "NULL", -1},
        {"[vexaCommData][list][3]", "NULL", -1},
        {"[vexaCommData][list][99999999999999999999999]", "NULL", -1},
        {"[vexaCommData][list][-1]", "NULL", -1},
        {"[vexaCommData][list][+1]", "NULL", -1},
        {"[vexaCommData][list][1x]", "NULL", -1},
        {"[vexaCommData][list][]", "NULL", -1},
        {"[vexaCommData][list][k]", "NULL", -1},
        {"[vexaCommData][obj][1]", "NULL", -1},
        {"[vexaCommData][n][0]", "NULL", -1},
        {"[vexaCommData][s][x]", "NULL", -1},
        {"[VexaCommData]", "NULL", -1},
        // malformed paths
        {"[vexaCommData", "NULL", -1},
        {"[vexaCommData][s", "NULL", -1},
        {"vexaCommData", "NULL", -1},
        {"[vexaCommData]s", "NULL", -1},
        {"[vexaCommData] [s]", "NULL", -1},
        {"x", "NULL", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int rc = 99;
        EXPECT_EQ(Get(doc, c.path, &rc), c.text);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(JSON_GetText(doc, c.path), c.text);
    }
}

TEST(KesJsonGet, ValueTextsByPath) {
    for (const Form &form : BothForms(kMessage)) {
        SCOPED_TRACE(form.name);
        ExpectValueTexts(form.doc.get());
    }
}

// No step at all selects the root. This differs from "[]", which is one step asking for the member
// with an empty name, as the row for "empty name" in the table above shows.
TEST(KesJsonGet, EmptyPathIsTheWholeDocumentCompact) {
    const Doc doc = Parse(" { \"b\" : [ 1 , { } ] , \"a\" : \"x/y\" } ");
    ASSERT_NE(doc.get(), nullptr);
    EXPECT_EQ(Get(doc.get(), ""), R"({"b":[1,{}],"a":"x/y"})");
}

TEST(KesJsonGet, NoDocumentOrNoPathGivesNull) {
    // Starts at the success code, so the first -1 must have been stored by the call. A null path
    // counts as no value, unlike the empty path, which is the whole document.
    int rc = 0;
    EXPECT_EQ(Get(nullptr, "[a]", &rc), "NULL");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(JSON_GetText(nullptr, "[a]"), "NULL");

    const Doc doc = Parse(R"({"a":1})");
    EXPECT_EQ(Get(doc.get(), nullptr, &rc), "NULL");
    EXPECT_EQ(rc, -1);
}

// A scalar is neither object nor array, so a name and an index both miss, yet the empty path still
// reads it. As with members, a string loses its outer quotes and its escapes: "a\"b" in the source
// reads as a"b.
TEST(KesJsonGet, TopLevelScalarHasNoMembers) {
    struct Case {
        const char *text;
        const char *whole;
    };
    for (const Case c : {Case{"42", "42"}, Case{R"( "a\"b" )", "a\"b"}, Case{"true", "true"}}) {
        for (const Form &form : BothForms(c.text)) {
            SCOPED_TRACE(std::string(form.name) + " " + c.text);
            ASSERT_NE(form.doc.get(), nullptr);
            EXPECT_EQ(Get(form.doc.get(), "[a]"), "NULL");
            EXPECT_EQ(Get(form.doc.get(), "[0]"), "NULL");
            EXPECT_EQ(Get(form.doc.get(), ""), c.whole);
        }
    }
}

// A canary-framed buffer: whatever JSON_Get writes must stay inside [0, len).
struct Framed {
    static constexpr std::size_t kGuard = 64;
    std::string storage;
    // For len 8 the storage has 136 bytes: 64 of guard, the 8 that may be written, and 64 of guard
    // again. buf() points at offset 64.
    explicit Framed(std::size_t len) : storage(kGuard + len + kGuard, '#') {}
    char *buf() { return storage.data() + kGuard; }
    // len is the number of bytes the call was allowed to write and may be smaller than the size
    // given to the constructor. With Framed(8) and len 5 the second comparison covers the 3 unused
    // bytes of the window and 61 of the guard, so a write one byte past len is caught too. A len
    // above the constructor's leaves fewer than 64 bytes to compare and returns false.
    bool GuardsIntact(std::size_t len) const {
        return storage.compare(0, kGuard, std::string(kGuard, '#')) == 0 &&
               storage.compare(kGuard + len, kGuard, std::string(kGuard, '#')) == 0;
    }
};

TEST(KesJsonGet, LongValuesAreCutInsideTheBufferButWholeFromGetText) {
    const std::string longString(10 * 1024, 'a');
    std::string longArray = "[";
    for (int i = 0; i < 2000; ++i) {
        // Builds the array exactly as the compact form prints it, without spaces, so it serves
        // both as source and as expected text. Its 2000 numbers, the commas and the brackets make
        // 8891 characters, far more than the 1024-byte buffer takes.
        longArray += (i == 0 ? "" : ",") + std::to_string(i);
    }
    longArray += "]";
    struct Case {
        const char *path;
        const std::string &whole;
    };
    const Case cases[] = {{"[s]", longString}, {"[arr]", longArray}};
    for (const Form &form : BothForms(R"({"s":")" + longString + R"(","arr":)" + longArray + "}")) {
        ASSERT_NE(form.doc.get(), nullptr);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(form.name) + " " + c.path);
            Framed f(1024);
            // A cut is not reported: the result is 0 although 1023 characters and the terminator
            // are all that fit. A caller that needs the whole value has to use JSON_GetText, which
            // is checked against the full text below.
            EXPECT_EQ(JSON_Get(form.doc.get(), c.path, f.buf(), 1024), 0);
            EXPECT_EQ(std::strlen(f.buf()), 1023u);
            EXPECT_EQ(std::string(f.buf()), c.whole.substr(0, 1023));
            EXPECT_TRUE(f.GuardsIntact(1024));
            EXPECT_EQ(JSON_GetText(form.doc.get(), c.path), c.whole);
        }
    }
}

void ExpectBufferBounds(JSONode doc) {
    ASSERT_NE(doc, nullptr);
    struct Case {
        const char *path;
        int len;
        const char *text; // nullptr: nothing written
        int rc;
    };
    // The length includes the terminator: "hello" needs 6, is cut to "hell" at 5 and to the empty
    // string at 1. The text NULL for a missing value is cut the same way, to "NU" at 3. The return
    // code depends on whether the value exists and not on how much of it fits, so a length of 0 or
    // -4 still gives 0 for "[a]".
    const Case cases[] = {
        {"[a]", 6, "hello", 0},  {"[a]", 5, "hell", 0}, {"[a]", 1, "", 0},       {"[a]", 0, nullptr, 0},
        {"[a]", -4, nullptr, 0}, {"[b]", 3, "NU", -1},  {"[b]", 0, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " len " + std::to_string(c.len));
        Framed f(8);
        EXPECT_EQ(JSON_Get(doc, c.path, f.buf(), c.len), c.rc);
        // A length of zero or less allows no byte at all, so the whole window then counts as
        // guard. Without the clamp, -4 would turn into a huge unsigned offset.
        const std::size_t written = c.len > 0 ? static_cast<std::size_t>(c.len) : 0;
        EXPECT_TRUE(f.GuardsIntact(written));
        if (c.text != nullptr) {
            EXPECT_STREQ(f.buf(), c.text);
        }
    }
    // With no buffer the length is ignored and the call only answers whether the value exists, 0
    // or -1.
    EXPECT_EQ(JSON_Get(doc, "[a]", nullptr, 1024), 0);
    EXPECT_EQ(JSON_Get(doc, "[b]", nullptr, 1024), -1);
}

TEST(KesJsonGet, SmallAndAbsentBuffers) {
    for (const Form &form : BothForms(R"({"a":"hello"})")) {
        SCOPED_TRACE(form.name);
        ExpectBufferBounds(form.doc.get());
    }
}

// One value must fill the text apart from white space around it. A second value, a comma or a
// comment after it is refused, and so is a form feed, which JSON does not count as white space
// although C's isspace does.
TEST(KesJsonParser, RefusesWhatIsNotExactlyOneJsonText) {
    const char *const refused[] = {
        "",
        " \n\t ",
        "{",
        R"({"a":1)",
        R"({"a":"unterminated)",
        R"({"a":1}x)",
        R"({"a":1}{})",
        R"({"a":1},)",
        R"({"a":1} // comment)",
        "{\"a\":1}\f",
        "[1,2,]",
        R"({"a":1,})",
        "hello",
        "{a:1}",
        "<xml/>",
        "null", // a document with no value is no document
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        JSONode doc = JSON_Parser(text);
        EXPECT_EQ(doc, nullptr);
        // Releases a document that was accepted by mistake, so a failing row does not leak as
        // well; for the expected null it does nothing.
        JSON_Destory(&doc);
    }
    EXPECT_EQ(JSON_Parser(nullptr), nullptr);
}

// The top level may be a bare string, number or true, not just an object or array. The white space
// used here is the full JSON set: space, tab, line feed and carriage return.
TEST(KesJsonParser, AcceptsCompleteTextsWithSurroundingWhiteSpace) {
    const char *const accepted[] = {
        R"({"a":1})", " \r\n\t{\"a\":1} \r\n\t", "[1]", R"("s")", "42", "-0.5", "true",
    };
    for (const char *text : accepted) {
        SCOPED_TRACE(text);
        JSONode doc = JSON_Parser(text);
        EXPECT_NE(doc, nullptr);
        JSON_Destory(&doc);
        EXPECT_EQ(doc, nullptr);
    }
}

// The second release depends on the first having nulled the handle; with the old pointer left in
// it, the same document would be released twice.
TEST(KesJsonDestory, NullsTheHandleAndToleratesNull) {
    JSONode doc = JSON_Parser(R"({"a":[1,2,3]})");
    ASSERT_NE(doc, nullptr);
    JSON_Destory(&doc);
    EXPECT_EQ(doc, nullptr);
    JSON_Destory(&doc); // already released: no-op
    JSON_Destory(nullptr);
}

// A shared value outlives the document it came from, reads as it did inside it
// and prints to the length its text has.
TEST(KesJsonShare, KeepsAValueAfterItsDocumentIsReleased) {
    Doc doc = Parse(kMessage);
    ASSERT_NE(doc, nullptr);
    // Taken while the document still exists, as the reference for what the shared value must print
    // once the document is gone.
    const std::string objText = JSON_GetText(doc.get(), "[vexaCommData][obj]");
    Doc obj(JSON_Share(doc.get(), "[vexaCommData][obj]"));
    Doc list(JSON_Share(doc.get(), "[vexaCommData][list][1]"));
    EXPECT_EQ(JSON_Share(doc.get(), "[vexaCommData][z]"), nullptr);
    EXPECT_EQ(JSON_Share(doc.get(), "[vexaCommData][absent]"), nullptr);
    EXPECT_EQ(JSON_Share(nullptr, ""), nullptr);
    // From here on obj and list are the remaining owners of what they point to. The reads below
    // would touch freed memory if sharing merely handed out an inner pointer.
    doc.reset();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(JSON_GetText(obj.get(), ""), objText);
    EXPECT_EQ(Get(obj.get(), "[a][0]"), "x/y");
    EXPECT_EQ(Get(list.get(), "[0][k]"), "v");
    // The length is that of the printed text without a terminator, 43 characters for this object;
    // an escape such as \t counts as the two characters it prints as.
    EXPECT_EQ(JSON_TextLength(obj.get()), objText.size());
    EXPECT_EQ(JSON_TextLength(nullptr), 0u);
}

// A compact copy of a part reads as the part itself, from either form, and
// outlives what it was copied from; there is none of no value.
TEST(KesJsonCompact, CopiesOfPartsOutliveTheirDocument) {
    for (Form &form : BothForms(kMessage)) {
        SCOPED_TRACE(form.name);
        const std::string objText = JSON_GetText(form.doc.get(), "[vexaCommData][obj]");
        Doc obj(JSON_Compact(form.doc.get(), "[vexaCommData][obj]"));
        Doc shared(JSON_Share(form.doc.get(), "[vexaCommData][list][1]"));
        Doc text(JSON_Compact(form.doc.get(), "[vexaCommData][s]"));
        EXPECT_EQ(JSON_Compact(form.doc.get(), "[vexaCommData][z]"), nullptr);
        EXPECT_EQ(JSON_Compact(form.doc.get(), "[vexaCommData][absent]"), nullptr);
        // A null path gives no copy, whereas the empty path, used by BothForms, copies everything.
        EXPECT_EQ(JSON_Compact(form.doc.get(), nullptr), nullptr);
        form.doc.reset();
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(JSON_GetText(obj.get(), ""), objText);
        EXPECT_EQ(JSON_TextLength(obj.get()), objText.size());
        EXPECT_EQ(Get(obj.get(), "[a][0]"), "x/y");
        EXPECT_EQ(Get(obj.get(), "[q]"), "\"\t");
        EXPECT_EQ(Get(shared.get(), "[0][k]"), "v");
        // A copied string is a document of its own whose empty path gives the decoded text,
        // without quotes or escapes.
        EXPECT_EQ(Get(text.get(), ""), "q\"b\\s\xc3\xa9/d\n");
    }
    EXPECT_EQ(JSON_Compact(nullptr, ""), nullptr);
}

} // namespace
