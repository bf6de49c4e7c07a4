/*
 * Checks that each Value constructor gives the expected kind, kind name and null flag, and that a
 * typed payload is returned only when asked for as its own stored type, with copies holding
 * separate data.
 */
#include "framework/Value.h"

#include <gtest/gtest.h>

namespace ostrelda::sql {
namespace {

// Payload for Value::typed; the numbers given to uType below only need to come back unchanged.
struct RawValue {
  uint16_t uType = 0;
  Bytes aby;
};

TEST(ValueTest, ConstructorsPickTheExpectedKind) {
  struct Case {
    Value val;
    ValueKind kind;
    const char* sName;
  } cases[] = {
      {Value(), ValueKind::Null, "null"},
      {Value(nullptr), ValueKind::Null, "null"},
      {Value(true), ValueKind::Bool, "bool"},
      {Value(int8_t{-1}), ValueKind::Int8, "int8"},
      {Value(int16_t{-1}), ValueKind::Int16, "int16"},
      {Value(-2), ValueKind::Int32, "int32"},
      {Value(int64_t{1} << 40), ValueKind::Int64, "int64"},
      {Value(5LL), ValueKind::Int64, "int64"},
      {Value(1.5), ValueKind::Double, "float64"},
      {Value("text"), ValueKind::Text, "string"},
      {Value(std::string_view("text")), ValueKind::Text, "string"},
      {Value(Bytes{1, 2}), ValueKind::Bytes, "bytes"},
      {Value(Batch{{Value(1)}}), ValueKind::Batch, "batch"},
      {Value::typed(RawValue{604, {}}), ValueKind::Typed, "typed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    EXPECT_EQ(c.val.kind(), c.kind);
    EXPECT_EQ(kindName(c.val), c.sName);
    // isNull must hold exactly for the Null kind, so only the first two rows may report true.
    EXPECT_EQ(c.val.isNull(), c.kind == ValueKind::Null);
  }
}

TEST(ValueTest, TypedValuesComeBackOnlyAsTheirOwnType) {
  Value val = Value::typed(RawValue{748, {'2', '0'}});
  ASSERT_NE(val.typed<RawValue>(), nullptr);
  EXPECT_EQ(val.typed<RawValue>()->uType, 748);
  // Asking for another type, asking a non-typed value, or using as<> all yield nullptr rather than
  // a conversion.
  EXPECT_EQ(val.typed<int>(), nullptr);
  EXPECT_EQ(Value(1).typed<RawValue>(), nullptr);
  EXPECT_EQ(val.as<std::string>(), nullptr);

  Value copy = val;  // copies own their data
  copy.typed<RawValue>()->aby.push_back('2');
  // The original still holds two bytes after the copy grew to three, so the payload was not
  // shared.
  EXPECT_EQ(val.typed<RawValue>()->aby.size(), 2u);
}

}  // namespace
}  // namespace ostrelda::sql
