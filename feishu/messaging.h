// feishu/messaging.h
// The commands by which the page makes the bot speak: text, replies, Markdown
// cards, summary cards, streaming cards, the chat list and the credential
// test. Each blocks on the REST client (run on the blocking pool) and keeps no
// state between calls; the only shared state is the token cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/status.h"
#include "feishu/session.h"
#include "framework/app.h"

namespace kavro::feishu {

Result<Json> feishu_send_text(framework::App& app, const FeishuEnv& env, const std::string& text,
                              const std::optional<std::string>& chat_id);
Result<Json> feishu_reply_text(framework::App& app, const FeishuEnv& env,
                               const std::string& message_id, const std::string& text);
Result<Json> feishu_reply_markdown(framework::App& app, const FeishuEnv& env,
                                   const std::string& message_id, const std::string& markdown);
Result<Json> feishu_update_markdown_card(framework::App& app, const FeishuEnv& env,
                                         const std::string& message_id,
                                         const std::string& markdown);
// {"cardId", "messageId"}
Result<OrderedJson> feishu_stream_start(framework::App& app, const FeishuEnv& env,
                                        const std::string& reply_to, const std::string& markdown);
Status feishu_stream_push(framework::App& app, const FeishuEnv& env, const std::string& card_id,
                          const std::string& markdown, int64_t sequence);
// Content with `sequence`, then streaming off with sequence + 1.
Status feishu_stream_finish(framework::App& app, const FeishuEnv& env, const std::string& card_id,
                            const std::string& markdown, int64_t sequence);
Result<Json> feishu_send_summary_card(framework::App& app, const FeishuEnv& env,
                                      const std::string& title, const std::string& summary,
                                      const std::optional<std::string>& file_id);
Result<Json> feishu_list_chats(framework::App& app, const FeishuEnv& env);
// {"ok": true, "botName", "openId"}; a fresh token, not the cache.
Result<OrderedJson> feishu_test_connection(framework::App& app, const FeishuEnv& env);

}  // namespace kavro::feishu
