// The reply channel of one job on the pooled lexical worker: a rendezvous
// (nothing is buffered) with two senders, the job and its panic reporter,
// and one receiver, the submitter's reply slot.
//
// A send blocks until the receiver has taken the value or has gone; a
// receive blocks until a value arrives or both senders are gone. The job
// refers to data its submitter owns, so a reply slot that is dropped before
// it received waits, in its destructor, until the job has answered or was
// dropped unrun: the submitter's data outlives every use the job makes of it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "fts/lexical_status.h"
#include "sys/result.h"

namespace qe {

inline constexpr char kLexicalLegPanickedMessage[] = "lexical hybrid leg panicked";

template <class Reply>
class LexicalReplyState {
 public:
  // False when the receiver has gone (or a value was already handed over);
  // the value is then dropped.
  bool send(std::optional<Reply> value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!receiver_ || delivered_ || pending_) return false;
    value_ = std::move(value);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return delivered_ || !receiver_; });
    if (delivered_) return true;
    pending_ = false;
    value_.reset();
    return false;
  }

  // The reply; the panicked marker (an empty value); or none when both
  // senders went without answering.
  std::optional<std::optional<Reply>> receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ || senders_ == 0; });
    if (!pending_) return std::nullopt;
    std::optional<Reply> value = std::move(value_);
    pending_ = false;
    delivered_ = true;
    changed_.notify_all();
    return std::optional<std::optional<Reply>>(std::move(value));
  }

  void release_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    --senders_;
    changed_.notify_all();
  }
  void release_receiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int senders_ = 2;
  bool receiver_ = true;
  bool pending_ = false;
  bool delivered_ = false;
  std::optional<Reply> value_;
};

// One of the two sending ends; released when dropped.
template <class Reply>
class LexicalReplySender {
 public:
  explicit LexicalReplySender(std::shared_ptr<LexicalReplyState<Reply>> state) : state_(std::move(state)) {}
  LexicalReplySender(LexicalReplySender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  LexicalReplySender(const LexicalReplySender&) = delete;
  LexicalReplySender& operator=(const LexicalReplySender&) = delete;
  LexicalReplySender& operator=(LexicalReplySender&&) = delete;
  ~LexicalReplySender() { release(); }

  bool send(Reply reply) { return state_ != nullptr && state_->send(std::optional<Reply>(std::move(reply))); }
  bool send_panicked() { return state_ != nullptr && state_->send(std::nullopt); }
  void release() {
    if (state_ != nullptr) std::exchange(state_, nullptr)->release_sender();
  }

 private:
  std::shared_ptr<LexicalReplyState<Reply>> state_;
};

// The submitter's receiving end. A slot is received from once; dropping one
// that was not waits until the job answered (the answer is discarded) or
// was dropped.
template <class Reply>
class LexicalReplySlot {
 public:
  LexicalReplySlot() = default;
  explicit LexicalReplySlot(std::shared_ptr<LexicalReplyState<Reply>> state) : state_(std::move(state)) {}
  LexicalReplySlot(LexicalReplySlot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  LexicalReplySlot& operator=(LexicalReplySlot&& other) noexcept {
    if (this != &other) {
      await_abandoned();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  LexicalReplySlot(const LexicalReplySlot&) = delete;
  LexicalReplySlot& operator=(const LexicalReplySlot&) = delete;
  ~LexicalReplySlot() { await_abandoned(); }

  bool holds_receiver() const { return state_ != nullptr; }

  // The reply, or status 12 for a job that faulted, or status 11 when the
  // slot was received from before or both senders went without a reply.
  Result<Reply, LexicalStatus> receive() {
    if (state_ == nullptr) return Err(lexical_worker_failure("pooled lexical worker result was already consumed"));
    auto state = std::exchange(state_, nullptr);
    auto got = state->receive();
    state->release_receiver();
    if (!got) return Err(lexical_worker_failure("pooled lexical worker disconnected before reporting a result"));
    if (!got->has_value()) return Err(lexical_leg_panicked(kLexicalLegPanickedMessage));
    return std::move(**got);
  }

 private:
  void await_abandoned() {
    if (state_ == nullptr) return;
    auto state = std::exchange(state_, nullptr);
    (void)state->receive();
    state->release_receiver();
  }

  std::shared_ptr<LexicalReplyState<Reply>> state_;
};

template <class Reply>
struct LexicalReplyEnds {
  LexicalReplySender<Reply> job;
  LexicalReplySender<Reply> reporter;
  LexicalReplySlot<Reply> slot;
};

template <class Reply>
[[nodiscard]] LexicalReplyEnds<Reply> make_lexical_reply_channel() {
  auto state = std::make_shared<LexicalReplyState<Reply>>();
  return LexicalReplyEnds<Reply>{LexicalReplySender<Reply>(state), LexicalReplySender<Reply>(state),
                                 LexicalReplySlot<Reply>(state)};
}

}  // namespace qe
