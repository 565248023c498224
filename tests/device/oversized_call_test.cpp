#include "src/device/oversized_call.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/json/text_reader.hpp"
#include "src/device/frames.hpp"

namespace tellune::device {
namespace {

// The frame's `{bulk}` stands for a large argument; the text is fed in pieces of `piece` bytes,
// so that keys, ids and the bulk are split across pieces.
struct Case {
  std::string_view name;
  std::string_view frame;
  // The id the refusal answers; empty: the message gets no answer.
  std::string_view answered;
};

constexpr Case kCases[] = {
    {"id first", R"({"type":"call","id":"c1","op":"fs.write","args":{"data":"{bulk}"}})", "c1"},
    {"id after the bulk", R"({"op":"fs.write","args":{"data":"{bulk}"},"id":"late","type":"call"})",
     "late"},
    {"ids nested in the arguments do not count",
     R"({"type":"call","args":{"id":"inner","list":[{"id":"x"}],"data":"{bulk}"},"id":"outer"})",
     "outer"},
    {"escapes in the id", R"({"type":"call","id":"a\"b\u00e9","args":{"data":"{bulk}"}})",
     "a\"b\xc3\xa9"},
    {"a cancel", R"({"type":"cancel","id":"c1","pad":"{bulk}"})", ""},
    {"no id", R"({"type":"call","op":"fs.write","args":{"data":"{bulk}"}})", ""},
    {"no type", R"({"id":"c1","args":{"data":"{bulk}"}})", ""},
    {"id given twice", R"({"type":"call","id":"c1","args":{"data":"{bulk}"},"id":"c2"})", ""},
    {"id not a string", R"({"type":"call","id":7,"args":{"data":"{bulk}"}})", ""},
    {"id an object", R"({"type":"call","id":{"v":"c1"},"args":{"data":"{bulk}"}})", ""},
    {"not JSON", R"({"type":"call","id":"c1","args":{"data":"{bulk}"})", ""},
    {"something after the object", R"({"type":"call","id":"c1","args":{"data":"{bulk}"}} x)", ""},
    {"the array form", R"(["call","c1","fs.write",{"data":"{bulk}"}])", ""},
};

std::string expand(std::string_view frame) {
  std::string text(frame);
  const std::size_t at = text.find("{bulk}");
  text.replace(at, 6, std::string(300'000, 'A'));
  return text;
}

TEST(OversizedCall, OnlyACallFrameWithOneStringIdIsRefusedOnIt) {
  for (const Case& c : kCases) {
    for (std::size_t piece : {1u, 7u, 65536u, 1u << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const std::string text = expand(c.frame);
      OversizedCall call;
      for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::string_view part = std::string_view(text).substr(at, piece);
        call.take(part, at + piece >= text.size());
      }
      const std::optional<ResultFrame> refusal = call.refusal();
      if (c.answered.empty()) {
        EXPECT_FALSE(refusal);
        continue;
      }
      ASSERT_TRUE(refusal);
      EXPECT_FALSE(refusal->ok);
      EXPECT_EQ(refusal->error, kCallTooLarge);
      EXPECT_EQ(refusal->kind, "too_large");
      EXPECT_EQ(refusal->id, c.answered);
    }
  }
}

// A call `depth` objects deep, counting the frame's own, with the bulk at the bottom.
std::string nested_call(int depth) {
  std::string args;
  for (int level = 2; level < depth; ++level)
    args += R"({"a":)";
  args += R"("{bulk}")";
  args.append(depth - 2, '}');
  return R"({"type":"call","id":"deep","op":"fs.write","args":{"data":)" + args + "}}";
}

// The scanner reads as deep as the frame reader does: a call the link would read whole is
// refused on its id when it is too large, and a call nested past that is unreadable to both.
TEST(OversizedCall, NestsAsDeepAsTheFrameReader) {
  const int deepest = json::TextReader::kMaxDepth;
  for (const auto& [depth, answered] : {std::pair{deepest, true}, std::pair{deepest + 1, false}}) {
    SCOPED_TRACE("nested " + std::to_string(depth) + " deep");
    std::string small = nested_call(depth);
    small.replace(small.find("{bulk}"), 6, "x");
    const Result<ServerFrame> read = read_server_frame(small);
    EXPECT_EQ(read.has_value(), answered);

    OversizedCall call;
    call.take(expand(nested_call(depth)), true);
    const std::optional<ResultFrame> refusal = call.refusal();
    ASSERT_EQ(refusal.has_value(), answered);
    if (answered) {
      EXPECT_EQ(refusal->id, "deep");
    }
  }
}

}  // namespace
}  // namespace tellune::device
