/*
 * Passes session notices from broadcasts to open client streams through a queue and an event held
 * in a shared Subscriber. A broadcast only appends to the queues and sets the events; the
 * coroutine behind each stream wakes, drains its own queue and writes the frames. The stream
 * subscribes before its first write, so notices raised during that write are already queued, and
 * it unsubscribes whichever way it ends.
 */
#include "chat/notify.hpp"

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "chat/run_records.hpp"

namespace corvane::chat {

std::vector<std::string> split_sid_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes size() so that the last part is handled too; start then becomes size() + 1
  // and ends the loop. "a, ,b" gives "a" and "b".
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string part = platform::text::strip(text.substr(start, comma - start));
    if (!part.empty()) out.push_back(std::move(part));
    start = comma + 1;
  }
  return out;
}

std::shared_ptr<NotifyHub::Subscriber> NotifyHub::subscribe(std::vector<std::string> sids) {
  auto sub = std::make_shared<Subscriber>();
  sub->sids = std::move(sids);
  for (const auto& sid : sub->sids) {
    auto& list = subscribers_[sid];
    // An id listed twice must not enter the subscriber twice, or each broadcast would queue its
    // notice double.
    if (std::find(list.begin(), list.end(), sub) == list.end()) list.push_back(sub);
  }
  return sub;
}

void NotifyHub::unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  for (const auto& sid : sub->sids) {
    auto it = subscribers_.find(sid);
    if (it == subscribers_.end()) continue;
    std::erase(it->second, sub);
    // Dropping the empty list keeps the map from growing with ids nobody watches.
    if (it->second.empty()) subscribers_.erase(it);
  }
}

std::size_t NotifyHub::subscriber_count(const std::string& sid) const {
  auto it = subscribers_.find(sid);
  return it == subscribers_.end() ? 0 : it->second.size();
}

void NotifyHub::broadcast_message_notify(const std::string& sid, long long message_count,
                                          const std::string& event_type) {
  auto it = subscribers_.find(sid);
  if (it == subscribers_.end()) return;
  Json notice = Json::object();
  notice["type"] = event_type;
  notice["sid"] = sid;
  notice["message_count"] = message_count;
  notice["timestamp"] = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
  for (const auto& sub : it->second) {
    if (sub->notices.size() >= kQueueCapacity) {
      sub->notices.pop_front();
      ++sub->dropped;
    }
    sub->notices.push_back(notice);
    sub->ready.set();
  }
}

namespace {

platform::Task<void> notify_stream(NotifyHub& hub, std::vector<std::string> sids, platform::StreamSink& sink) {
  auto sub = hub.subscribe(std::move(sids));
  // The destructor covers each co_return as well as an exception, so no broadcast keeps filling an
  // abandoned queue.
  struct Leave {
    NotifyHub& hub;
    std::shared_ptr<NotifyHub::Subscriber> sub;
    ~Leave() { hub.unsubscribe(sub); }
  } leave{hub, sub};
  Json connected = Json::object();
  connected["type"] = "connected";
  connected["sids"] = sub->sids;
  if (!co_await sink.write(encode_frame(connected))) co_return;
  // A departing client wakes the wait so the subscription ends at once.
  sink.on_gone([weak = std::weak_ptr<NotifyHub::Subscriber>(sub)] {
    if (auto s = weak.lock()) s->ready.set();
  });
  for (;;) {
    if (sub->notices.empty()) {
      // Nothing suspends between the empty check and this clear, so on the one loop thread no
      // broadcast's signal is lost.
      sub->ready.clear();
      bool got = co_await wait_event_within(sub->ready, hub.clock(), NotifyHub::kKeepalive);
      if (sink.gone()) co_return;
      if (!got && sub->notices.empty()) {
        Json keepalive = Json::object();
        keepalive["type"] = "keepalive";
        if (!co_await sink.write(encode_frame_ascii(keepalive))) co_return;
        continue;
      }
    }
    while (!sub->notices.empty()) {
      // Taken out before the write suspends: a broadcast meanwhile may pop the front of a full
      // queue.
      Json notice = std::move(sub->notices.front());
      sub->notices.pop_front();
      if (!co_await sink.write(encode_frame(notice))) co_return;
    }
  }
}

}  // namespace

std::function<platform::Task<void>(platform::StreamSink&)> NotifyHub::watch(std::vector<std::string> sids) {
  // The function holds a bare pointer to the hub, which must outlive it and its streams.
  return [this, sids](platform::StreamSink& sink) { return notify_stream(*this, sids, sink); };
}

}  // namespace corvane::chat
