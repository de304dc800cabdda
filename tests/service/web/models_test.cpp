/*
 * Checks three JSON bodies against one model whose list field holds a nested model, looking at the
 * returned value and at the collected errors. Errors are added to an array owned by the caller,
 * which is why it is reset before each body.
 */
#include "service/web/models.hpp"

#include <gtest/gtest.h>

namespace torvik::service::web {
namespace {

using json::Json;

TEST(Models, NestedModelsAndListsReportEveryFieldByLocation) {
  Model message{"LocalAiMessage", {required_field("role", FieldType::Text), required_field("content", FieldType::Text)}};
  message.fields[0].choices = {"user", "assistant"};
  Field messages = required_field("messages", FieldType::List);
  // The field points at `message` and does not hold it, so `message` has to live as long as `chat`
  // is used.
  messages.model = &message;
  messages.min_length = 1;
  Field tags = optional_field("tags", FieldType::List, Json::array());
  tags.items = FieldType::Text;
  Field note = optional_field("note", FieldType::Text, nullptr);
  note.nullable = true;
  note.max_length = 3;  // characters, not bytes
  const Model chat{"LocalAiChatRequest", {messages, tags, note}};

  Json errors = Json::array();
  auto ok = validate_model(chat, json::parse(R"({"messages": [{"role": "user", "content": "hi", "x": 1}], "note": "äöü"})"),
                           Json::array({"body"}), errors);
  EXPECT_TRUE(errors.empty()) << errors.dump();
  EXPECT_EQ(ok.dump(), R"({"messages":[{"role":"user","content":"hi"}],"tags":[],"note":"äöü"})");

  errors = Json::array();
  validate_model(chat, json::parse(R"({"messages": [{"role": "user"}, {"role": "robot", "content": 3}], "tags": ["a", 2], "note": "long"})"),
                 Json::array({"body"}), errors);
  std::vector<std::string> where;
  for (const auto& e : errors) where.push_back(e["loc"].dump() + " " + e["type"].get<std::string>());
  // Checking goes on after an error, so one call reports all five. They come in the order of the
  // model's fields, and within a list in the order of its elements, with the index as a number in
  // the location.
  EXPECT_EQ(where, (std::vector<std::string>{
                       R"(["body","messages",0,"content"] missing)", R"(["body","messages",1,"role"] enum)",
                       R"(["body","messages",1,"content"] string_type)", R"(["body","tags",1] string_type)",
                       R"(["body","note"] too_long)"}));

  errors = Json::array();
  // The null passes because `note` is nullable, which leaves the empty list, below its minimum of
  // 1, as the only error.
  validate_model(chat, json::parse(R"({"messages": [], "note": null})"), Json::array({"body"}), errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "too_short");
}

}  // namespace
}  // namespace torvik::service::web
