#include "gax_personal/mail.hpp"

#include <chrono>
#include <iterator>

#include <boost/json/array.hpp>

#include "gax_base/base64.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"
#include "gax_personal/internal/json_reply.hpp"

namespace gax_personal {

namespace {

using Json = boost::json::value;

using internal::at_path;
using internal::member;
using internal::string_at;
// A count, 0 when the reply has none.
std::uint32_t count_or_zero(const Json* v) { return internal::count_at(v).value_or(0); }
bool iequals(std::string_view a, std::string_view b) { return gax_base::ascii_lower(a) == gax_base::ascii_lower(b); }

// "%Y-%m-%dT%H:%M:%SZ": whole seconds, a literal Z.
std::string filter_time(gax_base::Timestamp t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return gax_base::format_rfc3339(std::chrono::time_point_cast<gax_base::TimestampDuration>(secs));
}

using internal::values_of;

using internal::listing;

Availability graph_failed(const msgraph::GraphError& e) { return Availability::pending(backend::msgraph, e.display()); }

}  // namespace

// --- message ids ------------------------------------------------------------------------------

std::optional<std::string> mail::unb64(std::string_view text) {
  // Strict unpadded base64url (the canonical form only), holding UTF-8 text.
  auto bytes = gax_base::base64url_decode(text);
  if (!bytes) return std::nullopt;
  std::string out(bytes->begin(), bytes->end());
  if (!gax_base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::expected<mail::MessageRef, IntegrationError> mail::decode_message_id(std::string_view id) {
  auto reject = [&] {
    return std::unexpected(
        IntegrationError{IntegrationError::Kind::backend, "not a GAX mail message id: " + gax_base::excerpt(id)});
  };
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return reject();
  std::string_view prefix = id.substr(0, colon), rest = id.substr(colon + 1);
  if (prefix == "msgraph") {
    if (rest.empty()) return reject();
    return GraphRef{std::string(rest)};
  }
  if (prefix == "mailapp") {
    auto c1 = rest.find(':');
    if (c1 == std::string_view::npos) return reject();
    auto c2 = rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return reject();
    auto account = unb64(rest.substr(0, c1));
    auto mailbox = unb64(rest.substr(c1 + 1, c2 - c1 - 1));
    std::string_view message = rest.substr(c2 + 1);
    if (!account || !mailbox || message.empty()) return reject();
    return MailAppRef{std::move(*account), std::move(*mailbox), std::string(message)};
  }
  return reject();
}

// --- Graph mail operations --------------------------------------------------------------------

namespace msgraph {

std::expected<std::vector<GraphFolder>, GraphError> folder_tree(GraphClient& g) {
  std::uint32_t counter = 0;
  const std::string page_size = std::to_string(mail::kFolderPage);
  auto top = g.get_pages("/me/mailFolders?$top=" + page_size, counter);
  if (!top) return std::unexpected(top.error());
  auto append = [](std::vector<GraphFolder>& to, std::vector<GraphFolder> from) {
    if (to.empty()) {
      to = std::move(from);
      return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  std::vector<GraphFolder> level;
  for (const Json& p : *top) append_folder_page(p, nullptr, level);

  std::vector<GraphFolder> result;
  for (int depth = 0;; ++depth) {
    if (depth >= mail::kDeepestLevel) {
      append(result, std::move(level));
      break;
    }
    std::vector<GraphFolder> next;
    for (const GraphFolder& f : level) {
      if (f.child_folder_count == 0) continue;
      if (counter >= kRequestBudget) break;
      // A folder whose children cannot be read (or whose id cannot name it) simply shows none.
      auto id = id_segment(f.id, "folder id");
      if (!id) continue;
      auto pages = g.get_pages("/me/mailFolders/" + *id + "/childFolders?$top=" + page_size, counter);
      if (!pages) continue;
      for (const Json& p : *pages) append_folder_page(p, &f.full_name, next);
    }
    append(result, std::move(level));
    if (next.empty()) break;
    level = std::move(next);
  }
  return result;
}

std::vector<mail::Mailbox> folders_to_mailboxes(std::vector<GraphFolder> folders, std::string_view account_id) {
  std::vector<mail::Mailbox> out;
  out.reserve(folders.size());
  for (auto& f : folders)
    out.push_back({std::string(account_id), std::move(f.display_name), std::move(f.full_name), f.unread, f.total});
  return out;
}

std::expected<std::vector<mail::MessageSummary>, GraphError> messages(GraphClient& g, std::string_view account_id,
                                                                      const mail::MessageQuery& q) {
  const std::string requested = q.mailbox.value_or(std::string(mail::kDefaultMailbox));
  std::string folder;
  if (iequals(requested, "inbox")) {
    folder = "inbox";
  } else {
    auto tree = folder_tree(g);
    if (!tree) return std::unexpected(tree.error());
    const GraphFolder* hit = nullptr;
    for (const auto& f : *tree)
      if (f.id == requested) {
        hit = &f;
        break;
      }
    if (!hit)
      for (const auto& f : *tree)
        if (iequals(f.full_name, requested)) {
          hit = &f;
          break;
        }
    if (!hit)
      for (const auto& f : *tree)
        if (iequals(f.display_name, requested)) {
          hit = &f;
          break;
        }
    if (!hit)
      return std::unexpected(GraphError{GraphError::Kind::request,
                                        "no mail folder named " + requested + " \u2014 list them with mail.mailboxes"});
    folder = hit->id;
  }
  const std::uint64_t top = std::clamp<std::uint64_t>(q.limit, 1, mail::kMaxLimit);
  auto folder_segment = id_segment(folder, "folder id");
  if (!folder_segment) return std::unexpected(folder_segment.error());
  std::string path = "/me/mailFolders/" + *folder_segment + "/messages?$top=" + std::to_string(top) +
                     "&$orderby=receivedDateTime%20desc&$select=id,subject,from,toRecipients,receivedDateTime,isRead,"
                     "bodyPreview";
  if (q.include_body) path += ",body";
  if (q.since) path += "&$filter=receivedDateTime%20ge%20" + filter_time(*q.since);
  auto page = g.get(path);
  if (!page) return std::unexpected(page.error());
  return parse_messages(*page, account_id, requested);
}

std::expected<mail::MessageBody, GraphError> message_body(GraphClient& g, std::string_view graph_id) {
  auto id = id_segment(graph_id, "message_id");
  if (!id) return std::unexpected(id.error());
  auto v = g.get("/me/messages/" + *id + "?$select=body");
  if (!v) return std::unexpected(v.error());
  mail::MessageBody b;
  b.id = "msgraph:" + std::string(graph_id);
  if (auto ct = string_at(at_path(*v, {"body", "contentType"})); ct && iequals(*ct, "html")) b.content_type = "html";
  if (auto content = string_at(at_path(*v, {"body", "content"}))) {
    auto [cut, truncated] = truncate_chars(*content, mail::kBodyChars);
    b.body = std::move(cut);
    b.truncated = truncated;
  }
  return b;
}

std::expected<mail::InboxSummary, GraphError> inbox_summary(GraphClient& g, std::string_view account_id) {
  auto v = g.get("/me/mailFolders/inbox");
  if (!v) return std::unexpected(v.error());
  return mail::InboxSummary{std::string(account_id), count_or_zero(member(*v, "unreadItemCount")),
                            count_or_zero(member(*v, "totalItemCount")), std::nullopt};
}

namespace {
boost::json::array recipients(const std::vector<std::string>& addresses) {
  boost::json::array a;
  for (const auto& addr : addresses)
    a.push_back(boost::json::object{{"emailAddress", boost::json::object{{"address", addr}}}});
  return a;
}
boost::json::object message_object(const mail::SendRequest& r) {
  boost::json::object m{{"subject", r.subject},
                        {"body", boost::json::object{{"contentType", "text"}, {"content", r.body}}},
                        {"toRecipients", recipients(r.to)}};
  if (!r.cc.empty()) m["ccRecipients"] = recipients(r.cc);
  if (!r.bcc.empty()) m["bccRecipients"] = recipients(r.bcc);
  return m;
}
}  // namespace

Json send_mail_body(const mail::SendRequest& r) {
  return boost::json::object{{"message", message_object(r)}, {"saveToSentItems", true}};
}

std::expected<std::optional<std::string>, GraphError> send_mail(GraphClient& g, const mail::SendRequest& r) {
  if (!r.draft_only) {
    Json body = send_mail_body(r);
    auto sent = g.request("POST", "/me/sendMail", &body);
    if (!sent) return std::unexpected(sent.error());
    return std::optional<std::string>();
  }
  Json draft = message_object(r);
  auto made = g.request("POST", "/me/messages", &draft);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(GraphError{GraphError::Kind::malformed, "draft returned no body"});
  return string_at(member(**made, "id"));
}

}  // namespace msgraph

// --- facades ----------------------------------------------------------------------------------

namespace mail {

boost::json::object list_inbox(msgraph::GraphClient& g) {
  if (!g.is_configured()) return listing(Availability::pending(backend::imap_smtp, kPendingReason), "summaries", {});
  auto s = msgraph::inbox_summary(g, "msgraph");
  if (!s) return listing(graph_failed(s.error()), "summaries", {});
  return listing(Availability::answered(backend::msgraph), "summaries", values_of(std::vector<InboxSummary>{*s}));
}

boost::json::object list_accounts(msgraph::GraphClient& g) {
  if (!g.is_configured()) return listing(Availability::pending(backend::imap_smtp, kPendingReason), "accounts", {});
  return listing(Availability::answered(backend::msgraph), "accounts",
                 values_of(std::vector<MailAccount>{{"msgraph", "", "Microsoft 365", "microsoft"}}));
}

boost::json::object list_mailboxes(msgraph::GraphClient& g) {
  if (!g.is_configured()) return listing(Availability::pending(backend::imap_smtp, kPendingReason), "mailboxes", {});
  auto tree = msgraph::folder_tree(g);
  if (!tree) return listing(graph_failed(tree.error()), "mailboxes", {});
  // A walk can bring back thousands of folders: each mailbox is built as its JSON object at once,
  // with the members its record writes, instead of going through the record writer.
  boost::json::array items;
  items.reserve(tree->size());
  for (auto& m : msgraph::folders_to_mailboxes(std::move(*tree), "msgraph"))
    items.emplace_back(boost::json::object{{"account_id", std::move(m.account_id)},
                                           {"name", std::move(m.name)},
                                           {"full_name", std::move(m.full_name)},
                                           {"unread", m.unread},
                                           {"total", m.total}});
  return listing(Availability::answered(backend::msgraph), "mailboxes", std::move(items));
}

boost::json::object list_messages(msgraph::GraphClient& g, const MessageQuery& q) {
  if (!g.is_configured()) return listing(Availability::pending(backend::imap_smtp, kPendingReason), "messages", {});
  auto m = msgraph::messages(g, "msgraph", q);
  if (!m) return listing(graph_failed(m.error()), "messages", {});
  return listing(Availability::answered(backend::msgraph), "messages", values_of(*m));
}

namespace {
boost::json::object body_result(const Availability& a, std::string_view id, std::string_view content_type,
                                const std::optional<std::string>& body, bool truncated) {
  auto o = a.envelope();
  o["id"] = id;
  o["content_type"] = content_type;
  if (body)
    o["body"] = *body;
  else
    o["body"] = nullptr;
  o["truncated"] = truncated;
  return o;
}
}  // namespace

std::expected<boost::json::object, IntegrationError> message_body(msgraph::GraphClient& g, std::string_view id) {
  auto ref = decode_message_id(id);
  if (!ref) return std::unexpected(ref.error());
  if (std::holds_alternative<MailAppRef>(*ref))
    return std::unexpected(
        IntegrationError{IntegrationError::Kind::backend,
                         "message id " + gax_base::excerpt(id) +
                             " belongs to the macOS Mail.app backend, which is not available on this platform"});
  if (!g.is_configured())
    return body_result(Availability::pending(backend::imap_smtp, kPendingReason), id, "text", std::nullopt, false);
  auto b = msgraph::message_body(g, std::get<GraphRef>(*ref).id);
  if (!b) return body_result(graph_failed(b.error()), id, "text", std::nullopt, false);
  return body_result(Availability::answered(backend::msgraph), id, b->content_type, b->body, b->truncated);
}

boost::json::object send(msgraph::GraphClient& g, const SendRequest& r) {
  auto result = [](const Availability& a, bool sent, const std::optional<std::string>& id) {
    auto o = a.envelope();
    o["sent"] = sent;
    if (id)
      o["message_id"] = *id;
    else
      o["message_id"] = nullptr;
    return o;
  };
  if (!g.is_configured()) return result(Availability::pending(backend::imap_smtp, kPendingReason), false, std::nullopt);
  auto id = msgraph::send_mail(g, r);
  if (!id) return result(graph_failed(id.error()), false, std::nullopt);
  return result(Availability::answered(backend::msgraph), true, *id);
}

}  // namespace mail

}  // namespace gax_personal

using gax_json::field;
using gax_personal::mail::InboxSummary;
using gax_personal::mail::MailAccount;
using gax_personal::mail::Mailbox;
using gax_personal::mail::MessageQuery;
using gax_personal::mail::MessageSummary;
using gax_personal::mail::SendRequest;

GAX_JSON_RECORD(SendRequest, "SendRequest", field("account_id", &SendRequest::account_id),
                field("to", &SendRequest::to), field("cc", &SendRequest::cc).defaulted(),
                field("bcc", &SendRequest::bcc).defaulted(), field("subject", &SendRequest::subject),
                field("body", &SendRequest::body), field("draft_only", &SendRequest::draft_only).defaulted())
GAX_JSON_RECORD(MessageQuery, "MessageQuery", field("account_ids", &MessageQuery::account_ids).defaulted(),
                field("mailbox", &MessageQuery::mailbox).write_null(),
                field("limit", &MessageQuery::limit).default_with(+[] { return std::uint64_t{50}; }),
                field("since", &MessageQuery::since).write_null(),
                field("include_body", &MessageQuery::include_body).defaulted())
GAX_JSON_RECORD(MailAccount, "MailAccount", field("id", &MailAccount::id), field("address", &MailAccount::address),
                field("display_name", &MailAccount::display_name).write_null(),
                field("provider_hint", &MailAccount::provider_hint).write_null())
GAX_JSON_RECORD(InboxSummary, "InboxSummary", field("account_id", &InboxSummary::account_id),
                field("unread", &InboxSummary::unread), field("total", &InboxSummary::total),
                field("most_recent_subject", &InboxSummary::most_recent_subject).write_null())
GAX_JSON_RECORD(Mailbox, "Mailbox", field("account_id", &Mailbox::account_id), field("name", &Mailbox::name),
                field("full_name", &Mailbox::full_name), field("unread", &Mailbox::unread),
                field("total", &Mailbox::total))
GAX_JSON_RECORD(MessageSummary, "MessageSummary", field("id", &MessageSummary::id),
                field("message_id", &MessageSummary::message_id).write_null(),
                field("account_id", &MessageSummary::account_id), field("mailbox", &MessageSummary::mailbox),
                field("subject", &MessageSummary::subject).write_null(),
                field("sender", &MessageSummary::sender).write_null(), field("recipients", &MessageSummary::recipients),
                field("date_received", &MessageSummary::date_received).write_null(),
                field("read", &MessageSummary::read), field("preview", &MessageSummary::preview).write_null(),
                field("body", &MessageSummary::body).write_null())
