// Mail: the request and result records of the mail facades, the message-id
// form with its decoder, the Graph mail operations that fill the records, and
// the facades that choose between Graph and the pending answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_personal/availability.hpp"
#include "gax_personal/graph_client.hpp"

namespace gax_personal::mail {

inline constexpr std::string_view kDefaultMailbox = "INBOX";
inline constexpr std::size_t kBodyChars = 100000;
inline constexpr std::uint32_t kFolderPage = 200;
inline constexpr int kDeepestLevel = 8;  // levels below the top one
inline constexpr std::uint64_t kMaxLimit = 500;
inline constexpr std::string_view kPendingReason =
    "Set GAX_MSGRAPH_CLIENT_ID (Azure AD app) to enable the Microsoft Graph mail backend (inbox + send/draft; "
    "mailboxes, message rows, bodies); a local IMAP/SMTP backend is not yet wired.";

struct SendRequest {
  std::string account_id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string body;
  bool draft_only = false;
};

struct MessageQuery {
  std::vector<std::string> account_ids;
  std::optional<std::string> mailbox;
  std::uint64_t limit = 50;
  std::optional<gax_base::Timestamp> since;
  bool include_body = false;
};

struct MailAccount {
  std::string id;
  std::string address;
  std::optional<std::string> display_name;
  std::optional<std::string> provider_hint;
};

struct InboxSummary {
  std::string account_id;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::optional<std::string> most_recent_subject;
};

struct Mailbox {
  std::string account_id;
  std::string name;
  std::string full_name;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
};

struct MessageSummary {
  std::string id;
  std::optional<std::string> message_id;
  std::string account_id;
  std::string mailbox;
  std::optional<std::string> subject;
  std::optional<std::string> sender;
  std::vector<std::string> recipients;
  std::optional<gax_base::Timestamp> date_received;
  bool read = false;
  std::optional<std::string> preview;
  std::optional<std::string> body;
};

struct MessageBody {
  std::string id;
  std::string content_type = "text";
  std::optional<std::string> body;
  bool truncated = false;
};

// A decoded message id.
struct GraphRef {
  std::string id;
};
struct MailAppRef {
  std::string account;
  std::string mailbox;
  std::string message;
};
using MessageRef = std::variant<GraphRef, MailAppRef>;

// "msgraph:<id>" or "mailapp:<account b64>:<mailbox b64>:<message>"; anything else is
// IntegrationError::Backend "not a GAX mail message id: {id}".
std::expected<MessageRef, IntegrationError> decode_message_id(std::string_view id);
// Unpadded URL-safe Base64 of UTF-8 text; none when refused.
std::optional<std::string> unb64(std::string_view text);

// --- facades: each answer is the listing envelope and its items -----------------------------
boost::json::object list_inbox(msgraph::GraphClient& g);
boost::json::object list_accounts(msgraph::GraphClient& g);
boost::json::object list_mailboxes(msgraph::GraphClient& g);
boost::json::object list_messages(msgraph::GraphClient& g, const MessageQuery& q);
std::expected<boost::json::object, IntegrationError> message_body(msgraph::GraphClient& g, std::string_view id);
boost::json::object send(msgraph::GraphClient& g, const SendRequest& r);

}  // namespace gax_personal::mail

namespace gax_personal::msgraph {

// One mail folder seen by the folder walk.
struct GraphFolder {
  std::string id;
  std::string display_name;
  std::string full_name;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::uint32_t child_folder_count = 0;
};

std::expected<std::vector<mail::MessageSummary>, GraphError> messages(GraphClient& g, std::string_view account_id,
                                                                      const mail::MessageQuery& q);
std::expected<mail::MessageBody, GraphError> message_body(GraphClient& g, std::string_view graph_id);
std::expected<mail::InboxSummary, GraphError> inbox_summary(GraphClient& g, std::string_view account_id);
std::expected<std::vector<GraphFolder>, GraphError> folder_tree(GraphClient& g);
std::vector<mail::Mailbox> folders_to_mailboxes(std::vector<GraphFolder> folders, std::string_view account_id);
std::expected<std::optional<std::string>, GraphError> send_mail(GraphClient& g, const mail::SendRequest& r);
boost::json::value send_mail_body(const mail::SendRequest& r);

// The readers of Graph's folder and message pages (elements without a text "id" are left out).
std::vector<GraphFolder> parse_folder_page(const boost::json::value& page, const std::string* parent);
// The same, appended to `out`.
void append_folder_page(const boost::json::value& page, const std::string* parent, std::vector<GraphFolder>& out);
std::vector<mail::MessageSummary> parse_messages(const boost::json::value& page, std::string_view account_id,
                                                 std::string_view mailbox);

}  // namespace gax_personal::msgraph

GAX_JSON_DECLARE(gax_personal::mail::SendRequest)
GAX_JSON_DECLARE(gax_personal::mail::MessageQuery)
GAX_JSON_DECLARE(gax_personal::mail::MailAccount)
GAX_JSON_DECLARE(gax_personal::mail::InboxSummary)
GAX_JSON_DECLARE(gax_personal::mail::Mailbox)
GAX_JSON_DECLARE(gax_personal::mail::MessageSummary)
