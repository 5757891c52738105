/*
 * Tests NJson::TJsonValue through its public interface with gtest. The cases cover stable type
 * codes, Lookup that never changes a value, GetOrInsert and AppendValue that retype their
 * receiver, and the messages the typed getters throw. They also cover deep copies whose strings
 * share one block, moves and swaps between a value and its own descendants, and copying and
 * clearing at a depth that one stack frame per level could not reach. MakeMap builds the shared
 * fixture, and JsonErrorOf turns a thrown TJsonException into a message the tests can compare.
 */
#include "library/cpp/json/writer/json_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace NJson;

namespace {
    // Fixture used by several tests: "s" maps to "text", "n" to -5 and "a" to [true]. The first
    // GetOrInsert turns the undefined start value into a map, and AppendValue turns the new
    // undefined element under "a" into an array.
    TJsonValue MakeMap() {
        TJsonValue map;
        map.GetOrInsert("s") = TJsonValue("text");
        map.GetOrInsert("n") = TJsonValue(i64{-5});
        map.GetOrInsert("a").AppendValue(TJsonValue(true));
        return map;
    }

    // Runs `action` and returns the message of the TJsonException it throws.
    std::string JsonErrorOf(const std::function<void()>& action) {
        // Only TJsonException is caught, so any other exception escapes and fails the calling
        // test.
        try {
            action();
        } catch (const TJsonException& e) {
            return e.what();
        }
        // The marker for a normal return; the type-mismatch test maps an expected success to this
        // same text.
        return "(nothing thrown)";
    }
}  // namespace

TEST(JsonValueTest, NewValueIsUndefined) {
    const TJsonValue value;
    EXPECT_EQ(value.GetType(), JSON_UNDEFINED);
    // Pins the numeric code too: the enum's underlying type is ui32, so it compares with an
    // unsigned literal.
    EXPECT_EQ(TJsonValue().GetType(), 0u);
}

TEST(JsonValueTest, TypeCodesAreStable) {
    // Each pair is a value from one constructor and the code its type must keep. ui64{1} << 63
    // does not fit an i64 and goes through the unsigned constructor, so it must read as 8.
    const std::vector<std::pair<TJsonValue, ui32>> cases = {
        {TJsonValue(JSON_NULL), 1},  {TJsonValue(false), 2},         {TJsonValue(i64{-1}), 3},
        {TJsonValue(0.5), 4},        {TJsonValue("x"), 5},           {TJsonValue(JSON_MAP), 6},
        {TJsonValue(JSON_ARRAY), 7}, {TJsonValue(ui64{1} << 63), 8},
    };
    for (const auto& [value, code] : cases) {
        EXPECT_EQ(static_cast<ui32>(value.GetType()), code);
    }
}

TEST(JsonValueTest, LookupOfAnythingButAPresentKeyIsUndefinedAndChangesNothing) {
    TJsonValue array;
    array.AppendValue(TJsonValue("x"));
    const TJsonValue map = MakeMap();
    // Five receivers of Lookup, none holding the key "absent": undefined, null, a string, an array
    // and a map.
    const std::vector<std::pair<const char*, TJsonValue>> cases = {
        {"undefined", TJsonValue()},  {"null", TJsonValue(JSON_NULL)}, {"string", TJsonValue("s")}, {"array", array},
        {"map without the key", map},
    };
    for (const auto& [name, value] : cases) {
        // A copy taken before the call, to check that Lookup left the type alone, as GetOrInsert
        // would not.
        const TJsonValue before = value;
        const TJsonValue& found = value.Lookup("absent");
        EXPECT_EQ(found.GetType(), JSON_UNDEFINED) << name;
        // The result must be the very object JsonDefaults().Value, not a fresh temporary.
        EXPECT_EQ(&found, &JsonDefaults().Value) << name;
        EXPECT_EQ(value.GetType(), before.GetType()) << name;
    }
    // With a present key, the map hands back the stored string.
    EXPECT_EQ(map.Lookup("s").GetString(), "text");
    EXPECT_EQ(map.Lookup("absent").GetType(), JSON_UNDEFINED);
    EXPECT_EQ(map.Lookup("s").GetType(), JSON_STRING);
}

TEST(JsonValueTest, GetOrInsertTurnsAnyOtherValueIntoAMap) {
    // A string receiver: GetOrInsert drops "discarded", makes an empty map and inserts an
    // undefined element under the key.
    TJsonValue value("discarded");
    TJsonValue& element = value.GetOrInsert("key");
    EXPECT_EQ(value.GetType(), JSON_MAP);
    EXPECT_EQ(element.GetType(), JSON_UNDEFINED);
    EXPECT_EQ(&value.Lookup("key"), &element);

    // Assigning through the reference changes the element inside the map. A second GetOrInsert of
    // the present key returns that same element rather than inserting another.
    element = TJsonValue(true);
    EXPECT_EQ(&value.GetOrInsert("key"), &element);
    EXPECT_TRUE(value.GetOrInsert("key").GetBoolean());
}

TEST(JsonValueTest, GetBooleanReadsUndefinedAsFalse) {
    // Undefined reads as false instead of throwing, so the result of a Lookup for a missing key
    // can go straight into GetBoolean.
    EXPECT_FALSE(TJsonValue().GetBoolean());
    EXPECT_FALSE(TJsonValue(false).GetBoolean());
    EXPECT_TRUE(TJsonValue(true).GetBoolean());
}

TEST(JsonValueTest, TypeMismatchesThrowLocatedMessages) {
    // The expected messages are compared whole, location prefix included, so any change to that
    // prefix fails this test.
    const std::string boolean = "library/cpp/json/writer/json_value:429: Not a boolean";
    const std::string string = "library/cpp/json/writer/json_value:457: Not a string";
    const std::string array = "library/cpp/json/writer/json_value:510: Not an array";
    // Nine cases, one per kind of value. Only undefined and true pass GetBoolean, only the string
    // passes GetString, and only the array passes GetArray.
    const std::vector<std::pair<TJsonValue, std::vector<std::string>>> cases = {
        // value, then the messages of GetBoolean, GetString and GetArray ("" when it succeeds)
        {TJsonValue(JSON_NULL), {boolean, string, array}}, {TJsonValue(), {"", string, array}},
        {TJsonValue(i64{1}), {boolean, string, array}},    {TJsonValue(ui64{1}), {boolean, string, array}},
        {TJsonValue(1.0), {boolean, string, array}},       {TJsonValue("true"), {boolean, "", array}},
        {TJsonValue(JSON_MAP), {boolean, string, array}},  {TJsonValue(JSON_ARRAY), {boolean, string, ""}},
        {TJsonValue(true), {"", string, array}},
    };
    for (const auto& [constValue, expected] : cases) {
        // A structured binding cannot be captured before C++20 in clang 14.
        const TJsonValue& value = constValue;
        // An empty expected message means the call must return normally, so it is mapped to the
        // marker JsonErrorOf returns in that case. The type code printed with a failure tells the
        // cases apart.
        const auto expect = [](const std::string& what, const std::string& wanted, ui32 type) {
            EXPECT_EQ(what, wanted.empty() ? "(nothing thrown)" : wanted) << "type " << type;
        };
        expect(JsonErrorOf([&] { value.GetBoolean(); }), expected[0], value.GetType());
        expect(JsonErrorOf([&] { value.GetString(); }), expected[1], value.GetType());
        expect(JsonErrorOf([&] { value.GetArray(); }), expected[2], value.GetType());
    }
}

TEST(JsonValueTest, CopyOfAMapIsDeepWhileStringsShareTheirBlock) {
    const TJsonValue source = MakeMap();
    TJsonValue copy = source;
    const TString& sourceText = source.Lookup("s").GetString();
    // The copy's string has the same data pointer as the source's, and the block's reference count
    // is 2.
    EXPECT_EQ(copy.Lookup("s").GetString().data(), sourceText.data());
    EXPECT_EQ(sourceText.RefCount(), 2);

    // Replacing "s" in the copy drops the copy's reference. The source's block falls back to a
    // count of 1 while its text stays "text".
    copy.GetOrInsert("s") = TJsonValue("changed");
    copy.GetOrInsert("added") = TJsonValue(JSON_NULL);
    // Appending to the copy's array leaves the source's array at one element, so the array was
    // copied, not shared.
    copy.GetOrInsert("a").AppendValue(TJsonValue(false));

    EXPECT_EQ(source.Lookup("s").GetString(), "text");
    EXPECT_EQ(sourceText.RefCount(), 1);
    EXPECT_EQ(source.Lookup("added").GetType(), JSON_UNDEFINED);
    EXPECT_EQ(source.Lookup("a").GetArray().size(), 1u);
    EXPECT_EQ(copy.Lookup("a").GetArray().size(), 2u);
    EXPECT_EQ(copy.Lookup("s").GetString(), "changed");
}

TEST(JsonValueTest, CopyOfAnArrayIsDeep) {
    TJsonValue source;
    // The source becomes [{"k": "v"}]: AppendValue makes the undefined source an array and returns
    // the stored map, which GetOrInsert then fills.
    source.AppendValue(TJsonValue(JSON_MAP)).GetOrInsert("k") = TJsonValue("v");
    TJsonValue copy(source);
    copy.AppendValue(TJsonValue(JSON_NULL));
    EXPECT_EQ(source.GetArray().size(), 1u);
    ASSERT_EQ(copy.GetArray().size(), 2u);
    const TJsonValue& sourceMap = source.GetArray()[0];
    const TJsonValue& copyMap = copy.GetArray()[0];
    // The two maps hold distinct element objects, yet one string block sits behind both.
    EXPECT_NE(&copyMap.Lookup("k"), &sourceMap.Lookup("k"));
    EXPECT_EQ(copyMap.Lookup("k").GetString().data(), sourceMap.Lookup("k").GetString().data());
}

TEST(JsonValueTest, AppendValueMovesTheSourceIntoAnArray) {
    TJsonValue target;
    TJsonValue element("first");
    // The rvalue source is moved into the array and left undefined. The returned reference is the
    // stored element, which is the array's back.
    TJsonValue& stored = target.AppendValue(std::move(element));
    EXPECT_EQ(target.GetType(), JSON_ARRAY);
    ASSERT_EQ(target.GetArray().size(), 1u);
    EXPECT_EQ(&stored, &target.GetArray().back());
    EXPECT_EQ(stored.GetString(), "first");
    EXPECT_EQ(element.GetType(), JSON_UNDEFINED);

    target.AppendValue(TJsonValue(i64{2}));
    EXPECT_EQ(target.GetArray().size(), 2u);
    // The first element keeps its address after a second append, which TArray being a std::deque
    // allows where a vector could reallocate.
    EXPECT_EQ(&target.GetArray()[0], &stored);

    TJsonValue map = MakeMap();
    // On a map receiver, AppendValue discards all three entries and starts a fresh one-element
    // array.
    map.AppendValue(TJsonValue(true));
    ASSERT_EQ(map.GetType(), JSON_ARRAY);
    EXPECT_EQ(map.GetArray().size(), 1u);
}

TEST(JsonValueTest, MoveAssignTakesContentAndLeavesTheSourceUndefined) {
    TJsonValue target = MakeMap();
    TJsonValue source("moved");
    // The map target is cleared and takes the string, and the source is left undefined.
    target.MoveAssign(std::move(source));
    EXPECT_EQ(target.GetString(), "moved");
    EXPECT_EQ(source.GetType(), JSON_UNDEFINED);

    // Self move-assignment does nothing, so the string survives.
    target.MoveAssign(std::move(target));
    EXPECT_EQ(target.GetString(), "moved");

    // A value may take over one of its own elements.
    TJsonValue tree = MakeMap();
    // The source lives inside tree's own subtree. After the call tree is the former [true] array,
    // and the rest of the map is gone.
    tree.MoveAssign(std::move(tree.GetOrInsert("a")));
    ASSERT_EQ(tree.GetType(), JSON_ARRAY);
    EXPECT_TRUE(tree.GetArray()[0].GetBoolean());

    // A moved-from value is reusable.
    source.AppendValue(TJsonValue(JSON_NULL));
    EXPECT_EQ(source.GetArray().size(), 1u);
}

TEST(JsonValueTest, AssignmentFromOwnElementIsSafe) {
    TJsonValue tree = MakeMap();
    // Copy assignment from a reference into tree's own subtree. The string must survive the
    // clearing of the map that held it.
    tree = tree.Lookup("s");
    EXPECT_EQ(tree.GetString(), "text");
}

TEST(JsonValueTest, SwapExchangesTypeAndContent) {
    TJsonValue left("left");
    TJsonValue right = MakeMap();
    // A string and a map exchange wholesale, even though their types differ.
    left.Swap(right);
    EXPECT_EQ(left.GetType(), JSON_MAP);
    EXPECT_EQ(left.Lookup("s").GetString(), "text");
    EXPECT_EQ(right.GetString(), "left");
    // Swap with itself leaves the map as it was.
    left.Swap(left);
    EXPECT_EQ(left.GetType(), JSON_MAP);
}

TEST(JsonValueTest, SwapWithOwnDescendantChangesNothing) {
    TJsonValue tree = MakeMap();
    TJsonValue& list = tree.GetOrInsert("list");
    list.AppendValue(TJsonValue("deep"));
    // The tree ends up as MakeMap's keys plus "list": ["deep", {"leaf": 7}]. list and deep are
    // references into it.
    TJsonValue& deep = list.AppendValue(TJsonValue(JSON_MAP)).GetOrInsert("leaf");
    deep = TJsonValue(i64{7});
    // Parent with child, in both directions and at every depth: no cycle,
    // nothing lost (the sanitizer build reports any leak).
    for (auto [a, b] : {std::pair{&tree, &list}, std::pair{&list, &tree}, std::pair{&tree, &deep},
                        std::pair{&deep, &tree}, std::pair{&list, &deep}}) {
        // Every pair is an ancestor and one of its descendants, so Swap must change nothing. After
        // each step the tree reads the same, down to the integer leaf two levels below list.
        a->Swap(*b);
        EXPECT_EQ(tree.Lookup("s").GetString(), "text");
        EXPECT_EQ(tree.Lookup("list").GetArray().size(), 2u);
        EXPECT_EQ(tree.Lookup("list").GetArray()[1].Lookup("leaf").GetType(), JSON_INTEGER);
    }
    // Values in two separate trees, or siblings, still exchange.
    TJsonValue other("other");
    // deep and other sit in separate trees, so they exchange: the leaf becomes "other" and other
    // takes the integer 7.
    deep.Swap(other);
    EXPECT_EQ(tree.Lookup("list").GetArray()[1].Lookup("leaf").GetString(), "other");
    EXPECT_EQ(other.GetType(), JSON_INTEGER);
    // Siblings under one map are not ancestor and descendant, so they exchange: "list" becomes the
    // text and "s" the two-element array.
    list.Swap(tree.GetOrInsert("s"));
    EXPECT_EQ(tree.Lookup("list").GetString(), "text");
    EXPECT_EQ(tree.Lookup("s").GetArray().size(), 2u);
}

TEST(JsonValueTest, ClearMakesAnyValueUndefined) {
    // Each iteration clears a copy of one initializer element: a map, a string, an array and a
    // double. A cleared value then reads as false.
    for (TJsonValue value : {MakeMap(), TJsonValue("s"), TJsonValue(JSON_ARRAY), TJsonValue(2.5)}) {
        value.Clear();
        EXPECT_EQ(value.GetType(), JSON_UNDEFINED);
        EXPECT_FALSE(value.GetBoolean());
    }
}

TEST(JsonValueTest, MapKeysCompareByBytes) {
    TJsonValue map;
    // A three-byte key with an embedded NUL, built with an explicit length so the NUL is kept. It
    // must not collide with the key "a" that stopping at the NUL would give.
    const TString withNul("a\0b", 3);
    map.GetOrInsert(withNul) = TJsonValue(i64{1});
    map.GetOrInsert("a") = TJsonValue(i64{2});
    EXPECT_EQ(map.Lookup(TStringBuf("a\0b", 3)).GetType(), JSON_INTEGER);
    EXPECT_EQ(map.Lookup("a").GetType(), JSON_INTEGER);
    // Same length, differing only after the NUL, and absent, so the comparison covers every byte.
    EXPECT_EQ(map.Lookup(TStringBuf("a\0c", 3)).GetType(), JSON_UNDEFINED);
}

TEST(JsonValueTest, DefaultsAreEmpty) {
    const TJsonDefaults& defaults = JsonDefaults();
    // Two calls return the same object.
    EXPECT_EQ(&defaults, &JsonDefaults());
    EXPECT_TRUE(defaults.String.empty());
    EXPECT_TRUE(defaults.Map.empty());
    EXPECT_TRUE(defaults.Array.empty());
    EXPECT_EQ(defaults.Value.GetType(), JSON_UNDEFINED);
}

TEST(JsonValueTest, DeepValuesCopyAndClearWithoutExhaustingTheStack) {
    // Deep enough that one stack frame per level would overflow the stack.
    constexpr size_t Depth = 200000;
    TJsonValue maps;
    TJsonValue* inner = &maps;
    for (size_t i = 0; i < Depth; ++i) {
        // Each GetOrInsert makes the current undefined value a map and descends into its new "k"
        // element, giving 200000 nested maps that end in the leaf string.
        inner = &inner->GetOrInsert("k");
    }
    *inner = TJsonValue("leaf");
    TJsonValue arrays;
    // 20000 nested arrays, built from the inside out. Each pass wraps the previous value as the
    // single element of a new array, and the innermost element is the undefined start value.
    for (size_t i = 0; i < Depth / 10; ++i) {
        TJsonValue outer;
        outer.AppendValue(std::move(arrays));
        arrays = std::move(outer);
    }

    // Copy construction of the deep map. The walk below counts the copied levels and must find the
    // leaf at the bottom.
    const TJsonValue copy(maps);
    const TJsonValue* level = &copy;
    size_t depth = 0;
    while (level->GetType() == JSON_MAP) {
        level = &level->Lookup("k");
        ++depth;
    }
    EXPECT_EQ(depth, Depth);
    EXPECT_EQ(level->GetString(), "leaf");
    // The copy's top element is a different object from the source's, so the copy is deep, not
    // shared.
    EXPECT_NE(&copy.Lookup("k"), &maps.Lookup("k"));

    TJsonValue arraysCopy;
    // Copy assignment of the 20000-level array into an undefined value; only the outer size is
    // checked.
    arraysCopy = arrays;
    EXPECT_EQ(arraysCopy.GetArray().size(), 1u);
    // Both ways of tearing down a deep value: Clear, and assignment that replaces all 200000 maps.
    arrays.Clear();
    maps = TJsonValue(JSON_NULL);
    EXPECT_EQ(arrays.GetType(), JSON_UNDEFINED);
    EXPECT_EQ(maps.GetType(), JSON_NULL);
}

TEST(JsonValueTest, CopyOfNestedContainersIsWhole) {
    // 40 maps of the form {"i": i, "nested": [[]]}, plus an empty map and an unsigned value with
    // the top bit set. The copy must therefore handle many containers at one level, empty
    // containers included.
    TJsonValue source;
    TJsonValue& list = source.GetOrInsert("list");
    for (int i = 0; i < 40; ++i) {
        TJsonValue& element = list.AppendValue(TJsonValue(JSON_MAP));
        element.GetOrInsert("i") = TJsonValue(i64{i});
        element.GetOrInsert("nested").AppendValue(TJsonValue(JSON_ARRAY));
    }
    source.GetOrInsert("empty map") = TJsonValue(JSON_MAP);
    source.GetOrInsert("u") = TJsonValue(ui64{1} << 63);
    const TJsonValue copy(source);
    const TJsonValue::TArray& copied = copy.Lookup("list").GetArray();
    ASSERT_EQ(copied.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(copied[i].Lookup("i").GetType(), JSON_INTEGER);
        const TJsonValue::TArray& nested = copied[i].Lookup("nested").GetArray();
        ASSERT_EQ(nested.size(), 1u);
        EXPECT_EQ(nested[0].GetArray().size(), 0u);
        // Even the empty innermost array is a new object in the copy.
        EXPECT_NE(&nested[0], &source.Lookup("list").GetArray()[i].Lookup("nested").GetArray()[0]);
    }
    EXPECT_EQ(copy.Lookup("empty map").GetType(), JSON_MAP);
    EXPECT_EQ(copy.Lookup("u").GetType(), JSON_UINTEGER);
}
