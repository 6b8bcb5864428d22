// The back-end's record of the tabs it opened: entries in opening order with the URL, title and
// history flags last learned for each, and the active tab every page operation addresses. Every
// change publishes a snapshot of all tabs; the channel keeps only the newest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gax_browser::tabs {

struct TabInfo {
  std::string url;
  std::string title;
  std::uint64_t id = 0;
  bool active = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool operator==(const TabInfo&) const = default;
};

struct TabChange {
  enum class Kind { none, Opened, ActiveClosed, Closed, NavStateUpdated };
  Kind kind = Kind::none;
  std::uint64_t id = 0;
  std::optional<std::uint64_t> new_active;  // ActiveClosed only
  bool operator==(const TabChange&) const = default;
};

struct TabsSnapshot {
  std::optional<std::uint64_t> active;
  TabChange change;
  std::vector<TabInfo> tabs;
};

struct NavState {
  std::string url;
  std::string title;
  bool can_go_back = false;
  bool can_go_forward = false;
};

// The newest snapshot, shared by the registry and its receivers.
class SnapshotChannel {
 public:
  void send(TabsSnapshot s) {
    std::lock_guard lock(mu_);
    latest_ = std::move(s);
    ++version_;
  }
  TabsSnapshot borrow() const {
    std::lock_guard lock(mu_);
    return latest_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  mutable std::mutex mu_;
  TabsSnapshot latest_;
  std::uint64_t version_ = 0;
};

template <class Page>
class TabRegistry {
 public:
  struct Entry {
    std::string url;
    std::string title;
    Page page;
    std::uint64_t id = 0;
    bool can_go_back = false;
    bool can_go_forward = false;
  };

  // The registry and one further receiver of its snapshots (initially: no tabs, change none).
  static std::pair<TabRegistry, std::shared_ptr<const SnapshotChannel>> create() {
    TabRegistry r;
    std::shared_ptr<const SnapshotChannel> receiver = r.channel_;
    return {std::move(r), std::move(receiver)};
  }

  std::uint64_t open(Page page, std::string url, std::string title) {
    std::uint64_t id = next_id_++;
    entries_.push_back(Entry{std::move(url), std::move(title), std::move(page), id, false, false});
    active_ = id;
    publish(TabChange{TabChange::Kind::Opened, id, std::nullopt});
    return id;
  }

  std::optional<Page> close(std::uint64_t id) {
    std::size_t k = 0;
    while (k < entries_.size() && entries_[k].id != id) ++k;
    if (k == entries_.size()) return std::nullopt;
    Page page = std::move(entries_[k].page);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(k));
    if (active_ == id) {
      if (k < entries_.size())
        active_ = entries_[k].id;
      else if (k > 0)
        active_ = entries_[k - 1].id;
      else
        active_.reset();
      publish(TabChange{TabChange::Kind::ActiveClosed, id, active_});
    } else {
      publish(TabChange{TabChange::Kind::Closed, id, std::nullopt});
    }
    return page;
  }

  std::vector<Page> close_all() {
    std::vector<std::uint64_t> ids;
    for (const Entry& e : entries_) ids.push_back(e.id);
    std::vector<Page> pages;
    for (std::uint64_t id : ids)
      if (auto p = close(id)) pages.push_back(std::move(*p));
    return pages;
  }

  void update_nav_state(std::uint64_t id, std::string url, std::string title, bool back, bool forward) {
    for (Entry& e : entries_) {
      if (e.id != id) continue;
      if (e.url == url && e.title == title && e.can_go_back == back && e.can_go_forward == forward) return;
      e.url = std::move(url);
      e.title = std::move(title);
      e.can_go_back = back;
      e.can_go_forward = forward;
      publish(TabChange{TabChange::Kind::NavStateUpdated, id, std::nullopt});
      return;
    }
  }

  std::vector<TabInfo> list() const {
    std::vector<TabInfo> out;
    for (const Entry& e : entries_)
      out.push_back(TabInfo{e.url, e.title, e.id, active_ == e.id, e.can_go_back, e.can_go_forward});
    return out;
  }

  void publish(TabChange change) { channel_->send(TabsSnapshot{active_, change, list()}); }

  std::optional<std::uint64_t> active() const { return active_; }
  // The active tab's entry; none when there is no active tab.
  const Entry* active_entry() const {
    if (!active_) return nullptr;
    for (const Entry& e : entries_)
      if (e.id == *active_) return &e;
    return nullptr;
  }

 private:
  TabRegistry() = default;

  std::optional<std::uint64_t> active_;
  std::vector<Entry> entries_;
  std::shared_ptr<SnapshotChannel> channel_ = std::make_shared<SnapshotChannel>();
  std::uint64_t next_id_ = 1;
};

}  // namespace gax_browser::tabs
