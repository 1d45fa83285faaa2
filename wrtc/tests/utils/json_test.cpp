/*
 * Pins down how json values behave, both as owners of a document and as handles onto a place
 * inside one. Lookups and iteration give handles that write through to the document, while items()
 * and copies of an owner are independent. Misuse is reported as json::exception with a fixed text,
 * which most tests read through error_of, while malformed input surfaces as the parser's own boost
 * error. Many tests compare dump() output, so member order matters too.
 */
#include <wrtc/utils/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace wrtc::utils {
namespace {

// The exact text of the json::exception that `f` throws, or "" when it throws none.
std::string error_of(const std::function<void()>& f) {
    // Only json::exception is caught here. Any other type, such as a parser error, passes through
    // and fails the calling test.
    try {
        f();
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// Used for enum reads and writes: the number 1 reads as kPlayback, and kPlayback is written as 1.
enum class Mode : int32_t { kCapture = 0, kPlayback = 1 };

TEST(Json, LookupOfAMissingKeyInsertsNull) {
    json doc = json::parse(R"({"a":1})");
    // The lookup itself inserts the member. The failed read that follows is only the null being
    // rejected as an integer.
    json b = doc["b"];
    EXPECT_EQ(error_of([&] { b.get<int>(); }), "JSON value is not an integer");
    EXPECT_EQ(doc.dump(), R"({"a":1,"b":null})");
    EXPECT_TRUE(doc.contains("b"));
}

TEST(Json, NullPassesThroughLookups) {
    json doc = json::parse(R"({"transport":null})");
    // Each step after "transport" stays on the same null, even the index 3, so nothing is inserted
    // and the document prints unchanged.
    json deep = doc["transport"]["ufrag"]["x"][3];
    EXPECT_EQ(error_of([&] { deep.get<std::string>(); }), "JSON value is not a string");
    EXPECT_EQ(doc.dump(), R"({"transport":null})");
    // On null, arrays and scalars contains() answers false instead of throwing.
    EXPECT_FALSE(json().contains("a"));
    EXPECT_FALSE(json::parse("[1]").contains("a"));
    EXPECT_FALSE(json(5).contains("a"));
    // A lookup on null refers to that null: assigning through it replaces it.
    doc["transport"]["ufrag"] = "abcd";
    // The text replaced "transport" itself; no "ufrag" member was created under it.
    EXPECT_EQ(doc.dump(), R"({"transport":"abcd"})");
}

TEST(Json, TypedReads) {
    json doc = json::parse(
        R"({"neg":-1,"big":18446744073709551615,"two":2.0,"yes":true,"s":"text","mode":1})");
    // Integer reads convert modulo the target's width: -1 becomes 2^32 - 1 as a 32-bit unsigned
    // value.
    EXPECT_EQ(doc["neg"].get<unsigned int>(), 4294967295u);
    EXPECT_EQ(doc["neg"].get<int>(), -1);
    EXPECT_EQ(doc["neg"].get<long>(), -1L);
    EXPECT_EQ(doc["big"].get<unsigned long>(), 18446744073709551615ul);
    // The value is 2^64 - 1, whose low 32 bits are all ones, which is -1 as an int.
    EXPECT_EQ(doc["big"].get<int>(), -1);  // out of range wraps
    EXPECT_TRUE(doc["yes"].get<bool>());
    EXPECT_EQ(doc["s"].get<std::string>(), "text");
    EXPECT_EQ(doc["mode"].get<Mode>(), Mode::kPlayback);
    // The stored kind decides, not the value: 2.0 is held as a double and is refused although it
    // is whole.
    EXPECT_EQ(error_of([&] { doc["two"].get<int>(); }), "JSON value is not an integer");
}

TEST(Json, KindPredicates) {
    const json doc = json::parse(
        R"({"n":null,"b":false,"i":-3,"u":18446744073709551615,"d":1.5,"s":"1","a":[],"o":{}})");
    struct Case {
        const char* key;
        bool null, boolean, number, string, array, object;
    };
    // Rows "i", "u" and "d" cover signed, unsigned and floating-point storage; "u" is too large
    // for a signed 64-bit integer. The last key is not in the document, and its lookup reads as
    // null.
    const Case cases[] = {
        {"n", true, false, false, false, false, false},
        {"b", false, true, false, false, false, false},
        {"i", false, false, true, false, false, false},
        {"u", false, false, true, false, false, false},
        {"d", false, false, true, false, false, false},
        {"s", false, false, false, true, false, false},
        {"a", false, false, false, false, true, false},
        {"o", false, false, false, false, false, true},
        {"missing", true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const json v = doc[c.key];
        EXPECT_EQ(v.is_null(), c.null);
        EXPECT_EQ(v.is_bool(), c.boolean);
        EXPECT_EQ(v.is_number(), c.number);
        EXPECT_EQ(v.is_string(), c.string);
        EXPECT_EQ(v.is_array(), c.array);
        EXPECT_EQ(v.is_object(), c.object);
    }
    EXPECT_TRUE(doc.is_object());
    EXPECT_TRUE(json().is_null());
}

TEST(Json, EveryMisuseThrowsItsTextAndChangesNothing) {
    const std::string text = R"({"n":5,"d":1.5,"s":"x","b":false,"a":[1],"o":{},"z":null})";
    json doc = json::parse(text);
    // Every key looked up below exists in the document. A missing one would be inserted as null,
    // and the comparison with this text would fail.
    const std::string before = doc.dump();
    // The text follows the requested operation. Reading 1.5 as int gives "not an integer", but as
    // an enum "not integral", because enum reads first reject non-numbers with a text of their
    // own. Null passes through lookups, yet it refuses push_back, items and iteration.
    const struct {
        std::function<void()> misuse;
        const char* message;
    } cases[] = {
        {[&] { doc["n"]["k"]; }, "Not an object"},
        {[&] { doc["a"]["k"]; }, "Not an object"},
        {[&] { doc["s"][0]; }, "Not an array"},
        {[&] { doc["o"][0]; }, "Not an array"},
        {[&] { doc["o"].push_back(1); }, "Not an array"},
        {[&] { doc["z"].push_back(1); }, "Not an array"},
        {[&] { doc["s"].items(); }, "Not an array or object"},
        {[&] { doc["z"].items(); }, "Not an array or object"},
        {[&] { doc["n"].begin(); }, "Not iterable"},
        {[&] { doc["z"].end(); }, "Not iterable"},
        {[&] { doc["n"].get<bool>(); }, "JSON value is not a bool"},
        {[&] { doc["s"].get<long>(); }, "JSON value is not an integer"},
        {[&] { doc["b"].get<unsigned int>(); }, "JSON value is not an integer"},
        {[&] { doc["d"].get<int>(); }, "JSON value is not an integer"},
        {[&] { doc["n"].get<std::string>(); }, "JSON value is not a string"},
        {[&] { doc["s"].get<Mode>(); }, "JSON value is not a number"},
        {[&] { doc["b"].get<Mode>(); }, "JSON value is not a number"},
        {[&] { doc["z"].get<Mode>(); }, "JSON value is not a number"},
        {[&] { doc["d"].get<Mode>(); }, "JSON enum value not integral"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.misuse), c.message);
        EXPECT_EQ(doc.dump(), before) << c.message;
    }
}

TEST(Json, InitializerLists) {
    // A list becomes an object when all its elements are pairs that begin with a string.
    const json object = {{"a", 1}, {"b", "two"}};
    EXPECT_EQ(object.dump(), R"({"a":1,"b":"two"})");
    // For a repeated key the last value wins but the first position stays, so "a" prints as 3
    // ahead of "b".
    const json repeated = {{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(repeated.dump(), R"({"a":3,"b":2})");
    // One pair with a non-string first element makes the whole list an array, including the pair
    // that would have fitted.
    const json not_keys = {{"a", 1}, {2, "b"}};
    EXPECT_EQ(not_keys.dump(), R"([["a",1],[2,"b"]])");
    // Three elements are not a pair, so the outer list stays an array.
    const json triple = {{"a", 1, 2}};
    EXPECT_EQ(triple.dump(), R"([["a",1,2]])");
    // An empty list gives an array, not an object.
    EXPECT_EQ(json(std::initializer_list<json>{}).dump(), "[]");
    // The pair rule applies at each level: "media" holds two pairs and becomes an object, while
    // the vector becomes an array.
    const json nested = {{"media", {{"ssrc", 7u}, {"mids", std::vector<std::string>{"0", "1"}}}}};
    EXPECT_EQ(nested.dump(), R"({"media":{"ssrc":7,"mids":["0","1"]}})");
}

TEST(Json, ValuesOfEveryAcceptedType) {
    // A writable char array decays to char*, which the language would convert to bool if no text
    // constructor accepted it. The expected "mutable" shows that one does.
    char mutable_text[] = "mutable";
    const struct {
        json value;
        const char* text;
    } cases[] = {
        {json(uint8_t{255}), "255"},
        {json(int16_t{-3}), "-3"},
        {json(uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {json(true), "true"},
        {json("c string"), R"("c string")"},
        {json(mutable_text), R"("mutable")"},
        {json(std::string("quote\" and\nline")), R"("quote\" and\nline")"},
        {json(Mode::kPlayback), "1"},
        {json(std::vector<int>{1, -2}), "[1,-2]"},
        {json(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text);
    // Compared as a number after parsing back, so the test does not depend on how a double is
    // spelled. 0.5 is exact in both float and double, so widening loses nothing.
    EXPECT_DOUBLE_EQ(boost::json::parse(json(0.5f).dump()).as_double(), 0.5);
}

TEST(Json, EmptyAndSize) {
    EXPECT_TRUE(json::parse("[]").empty());
    EXPECT_TRUE(json::parse("{}").empty());
    // Null, the empty string and 0 do not count as empty; only containers without elements do.
    EXPECT_FALSE(json().empty());
    EXPECT_FALSE(json("").empty());
    EXPECT_FALSE(json(0).empty());
    EXPECT_FALSE(json::parse("[0]").empty());
    EXPECT_EQ(json::parse(R"({"a":1,"b":2})").size(), 2u);
    // Scalars have size 0, so a size of 0 is not the same as empty(): json(0) above is not empty.
    EXPECT_EQ(json(5).size(), 0u);
}

TEST(Json, ItemsAndIteration) {
    json array = json::parse(R"([10,"x",null])");
    std::vector<std::string> keys;
    for (const auto& item : array.items()) keys.push_back(item.key);
    // Array items carry empty keys, one for each element.
    EXPECT_EQ(keys, std::vector<std::string>({"", "", ""}));
    EXPECT_EQ(array.items().begin()->value.get<int>(), 10);

    json object = json::parse(R"({"z":1,"a":2,"m":3})");
    std::vector<std::string> order;
    int sum = 0;
    for (const auto& item : object.items()) {
        order.push_back(item.key);
        sum += item.value.get<int>();
    }
    // Members come in document order, not sorted by key.
    EXPECT_EQ(order, std::vector<std::string>({"z", "a", "m"}));
    EXPECT_EQ(sum, 6);
    sum = 0;
    for (const json& value : object) sum += value.get<int>();
    EXPECT_EQ(sum, 6);
    int count = 0;
    for (const json& value : array) {
        (void)value;
        ++count;
    }
    // The null element is visited like the others.
    EXPECT_EQ(count, 3);
    // Iteration hands out handles: writing through one changes the document.
    for (json value : array) value = 0;
    EXPECT_EQ(array.dump(), "[0,0,0]");
    // items() hands out copies: changing one leaves the document alone.
    auto items = object.items();
    json first = items.begin()->value;
    first = 100;
    EXPECT_EQ(object["z"].get<int>(), 1);
}

TEST(Json, HandlesWriteIntoTheirDocument) {
    json doc = {{"a", 1}};
    doc["b"] = json::parse("[1,2]");
    doc["b"].push_back("three");
    json handle = doc["a"];
    // Copying a handle gives a second handle to the same place, so the assignment below reaches
    // the document.
    json handle_copy = handle;
    handle_copy = "changed";
    EXPECT_EQ(doc.dump(), R"({"a":"changed","b":[1,2,"three"]})");
    // Replaces the first element, the number 1, with an object; the next line reads it back
    // through the document.
    doc["b"][0] = json({{"k", true}});
    EXPECT_EQ(doc["b"][0]["k"].get<bool>(), true);
    // A copy of an owning json is deep.
    json copy = doc;
    copy["a"] = 0;
    // Comparison looks at the value behind the handle. An array compared with text is simply
    // unequal and does not throw.
    EXPECT_EQ(doc["a"] == "changed", true);
    EXPECT_FALSE(doc["a"] == "other");
    EXPECT_FALSE(doc["b"] == "changed");
    // Assigning a document into one of its own members copies it first (after the lookup has
    // inserted the member).
    json self = {{"x", 1}};
    self["inner"] = self;
    EXPECT_EQ(self.dump(), R"({"x":1,"inner":{"x":1,"inner":null}})");
}

TEST(Json, HandlesNeverDangle) {
    json doc = json::parse(R"({"candidates":[{"port":1}],"ufrag":"u"})");
    // Both handles are taken before the inserts below. They have to find their values again after
    // the object has moved its members, which a plain pointer to the element could not do.
    json candidates = doc["candidates"];
    json ufrag = doc["ufrag"];
    // Many inserted siblings make the object reallocate its storage.
    for (int i = 0; i < 1000; ++i) doc["missing" + std::to_string(i)];
    EXPECT_EQ(candidates[0]["port"].get<int>(), 1);
    EXPECT_EQ(ufrag.get<std::string>(), "u");
    // The argument is a list of one pair, so an object is appended. The next line sees it through
    // the document, as the handle writes to the shared place.
    candidates.push_back({{"port", 2}});
    EXPECT_EQ(doc["candidates"][1]["port"].get<int>(), 2);

    // The handle outlives the json it came from.
    json survivor;
    {
        json temporary = json::parse(R"({"k":"v"})");
        survivor = temporary;  // an owning copy ...
        json handle = temporary["k"];
        temporary = json::parse("[]");  // ... and the handle's place goes away
        // The root is now an array, so the key "k" no longer leads anywhere. Reading through the
        // handle sees null, while writing throws because there is no object to write into.
        EXPECT_EQ(error_of([&] { handle.get<std::string>(); }), "JSON value is not a string");
        EXPECT_EQ(error_of([&] { handle = 1; }), "Not an object");
    }
    // The parsed document is a temporary that ends with this statement, so the handle itself has
    // to keep the data alive.
    json kept = json::parse(R"({"k":{"deep":7}})")["k"]["deep"];
    EXPECT_EQ(kept.get<int>(), 7);
    // The copy was made before the temporary was reassigned, so it still holds "v".
    EXPECT_EQ(survivor["k"].get<std::string>(), "v");
}

TEST(Json, IndexPastTheEndReadsAsNull) {
    json doc = json::parse("[1,2]");
    // Unlike a missing key in an object, an index past the end adds nothing: the lookup succeeds
    // and reads as null, but assigning through it throws.
    json past = doc[5];
    EXPECT_EQ(error_of([&] { past.get<int>(); }), "JSON value is not an integer");
    EXPECT_EQ(error_of([&] { past = 3; }), "Not an array");
    EXPECT_EQ(doc.dump(), "[1,2]");
}

TEST(Json, ParseUsesTheParsersOwnErrors) {
    // Covers empty and cut-off input, trailing commas, comments, a byte that is not valid UTF-8,
    // and text after the value.
    const char* malformed[] = {
        "", "{", R"({"a":1,})", "[1,]", "/* c */ 1", "{\"a\":\"\xff\"}", "[1] x",
    };
    for (const char* text : malformed) {
        // Stays false if parsing succeeds, so a malformed text that is accepted fails the test as
        // well.
        bool parser_error = false;
        try {
            json::parse(text);
        } catch (const json::exception&) {
            ADD_FAILURE() << "json::exception for " << text;
        } catch (const boost::system::system_error& e) {
            parser_error = std::string(e.what()).size() > 0;
        }
        EXPECT_TRUE(parser_error) << text;
    }
    // Nesting is allowed up to 32 levels; one bracket more is refused by the parser.
    const std::string depth32 = std::string(32, '[') + std::string(32, ']');
    const std::string depth33 = std::string(33, '[') + std::string(33, ']');
    EXPECT_NO_THROW(json::parse(depth32));
    EXPECT_THROW(json::parse(depth33), boost::system::system_error);
}

TEST(Json, ParsesBytes) {
    // The bytes have no terminating zero, so the parser has to take the length from the container.
    const std::vector<uint8_t> bytes = {'{', '"', 'k', '"', ':', '4', '}'};
    EXPECT_EQ(json::parse(bytes)["k"].get<int>(), 4);
}

}  // namespace
}  // namespace wrtc::utils
