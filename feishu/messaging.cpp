// feishu/messaging.cpp
#include "feishu/messaging.h"

#include <limits>

#include "feishu/bot_lifecycle.h"
#include "feishu/cards.h"
#include "store/unicode_space.h"

namespace kavro::feishu {
namespace {

// Carries out Feishu messaging operations for the app. Each operation builds a runtime (an API
// client and token) through feishu_runtime and makes one or two API calls, and any error from
// config loading, the runtime or a call is returned unchanged. Sends without an explicit chat fall
// back to the saved config's target chat. Streaming follows a fixed order: feishu_stream_start
// creates a card entity and replies with a reference to it, feishu_stream_push sends truncated
// markdown under the caller's sequence, and feishu_stream_finish sends the final content and then
// turns streaming off at sequence + 1.
Status no_target() { return FailedPrecondition("No target chat configured"); }

// Returns an empty string when `object` is not a JSON object, lacks the key, or holds a non-string
// there.
std::string text_or_empty(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Fails when the secret store cannot be obtained; otherwise the saved config is loaded through it.
Result<FeishuConfig> saved_config(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(secrets::SecretStore * store, env.secret_store());
  return load_config(app.paths(), *store);
}

}  // namespace

Result<Json> feishu_send_text(framework::App& app, const FeishuEnv& env, const std::string& text,
                              const std::optional<std::string>& chat_id) {
  std::string target;
  // A blank chat id counts as none and falls back to the saved target.
  if (chat_id && !store::is_blank(*chat_id)) {
    target = *chat_id;
  } else {
    KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, saved_config(app, env));
    target = config.target_chat_id;
  }
  // An empty target fails here, before feishu_runtime is called.
  if (target.empty()) return no_target();
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  return rt.api.send_message(rt.token, target, "text", text_content(text));
}

Result<Json> feishu_reply_text(framework::App& app, const FeishuEnv& env,
                               const std::string& message_id, const std::string& text) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  return rt.api.reply_message(rt.token, message_id, "text", text_content(text));
}

Result<Json> feishu_reply_markdown(framework::App& app, const FeishuEnv& env,
                                   const std::string& message_id, const std::string& markdown) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  return rt.api.reply_message(rt.token, message_id, "interactive", markdown_card(markdown));
}

// Replaces the card of an existing message with a card built from the new markdown.
Result<Json> feishu_update_markdown_card(framework::App& app, const FeishuEnv& env,
                                         const std::string& message_id,
                                         const std::string& markdown) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  return rt.api.update_card(rt.token, message_id, markdown_card(markdown));
}

Result<OrderedJson> feishu_stream_start(framework::App& app, const FeishuEnv& env,
                                        const std::string& reply_to, const std::string& markdown) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  // The card entity must exist first, because the reply carries only a reference to its id.
  KAVRO_ASSIGN_OR_RETURN(std::string card_id,
                         rt.api.create_card_entity(rt.token, streaming_card(markdown)));
  KAVRO_ASSIGN_OR_RETURN(
      Json reply, rt.api.reply_message(rt.token, reply_to, "interactive", card_reference(card_id)));
  std::string message_id;
  Json::json_pointer ptr("/data/message_id");
  // messageId stays empty when the reply has no string at /data/message_id.
  if (reply.contains(ptr) && reply.at(ptr).is_string()) message_id = reply.at(ptr);
  return OrderedJson{{"cardId", card_id}, {"messageId", message_id}};
}

Status feishu_stream_push(framework::App& app, const FeishuEnv& env, const std::string& card_id,
                          const std::string& markdown, int64_t sequence) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  // The sequence is passed through unchecked; the markdown is shortened by truncate_markdown
  // first.
  return rt.api.stream_card_content(rt.token, card_id, kStreamingElementId,
                                    truncate_markdown(markdown), sequence);
}

Status feishu_stream_finish(framework::App& app, const FeishuEnv& env, const std::string& card_id,
                            const std::string& markdown, int64_t sequence) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  KAVRO_RETURN_IF_ERROR(rt.api.stream_card_content(rt.token, card_id, kStreamingElementId,
                                                   truncate_markdown(markdown), sequence));
  // The largest sequence has no successor to turn streaming off with.
  if (sequence == std::numeric_limits<int64_t>::max()) {
    // The final content has already been pushed when this error is returned.
    return InvalidArgument("Feishu stream sequence is too large");
  }
  return rt.api.finish_streaming_card(rt.token, card_id, sequence + 1);
}

// Always sends to the saved target, ignoring any chat id; the file element is appended only for a
// non-blank id and when the card's "elements" is an array.
Result<Json> feishu_send_summary_card(framework::App& app, const FeishuEnv& env,
                                      const std::string& title, const std::string& summary,
                                      const std::optional<std::string>& file_id) {
  KAVRO_ASSIGN_OR_RETURN(FeishuConfig config, saved_config(app, env));
  if (config.target_chat_id.empty()) return no_target();
  Json card = summary_card(title, summary);
  if (file_id && !store::is_blank(*file_id) && card["elements"].is_array()) {
    card["elements"].push_back(file_reference_element(*file_id));
  }
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  return rt.api.send_message(rt.token, config.target_chat_id, "interactive", card);
}

Result<Json> feishu_list_chats(framework::App& app, const FeishuEnv& env) {
  KAVRO_ASSIGN_OR_RETURN(FeishuRuntime rt, feishu_runtime(app, env));
  KAVRO_ASSIGN_OR_RETURN(std::vector<Json> items, rt.api.list_chats(rt.token));
  // The listed items are returned as one JSON array.
  return Json(std::move(items));
}

Result<OrderedJson> feishu_test_connection(framework::App& app, const FeishuEnv& env) {
  // Uses a bare client and fetches a fresh token instead of going through feishu_runtime;
  // token.first is the token passed to bot_info.
  KAVRO_ASSIGN_OR_RETURN(FeishuApi api, feishu_client(app, env));
  KAVRO_ASSIGN_OR_RETURN(auto token, api.fetch_tenant_access_token());
  KAVRO_ASSIGN_OR_RETURN(Json bot, api.bot_info(token.first));
  // A missing or non-string app_name or open_id becomes an empty string, and ok is always true on
  // this path.
  return OrderedJson{{"ok", true},
                     {"botName", text_or_empty(bot, "app_name")},
                     {"openId", text_or_empty(bot, "open_id")}};
}

}  // namespace kavro::feishu
