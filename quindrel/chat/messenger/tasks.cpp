/*
 * Runs blocking Messenger calls on the runtime and gives their results back to the awaiting
 * coroutine. Each task packs its parameters into a heap-held local Args struct and passes it, with
 * a captureless lambda that calls one Messenger method, to the shared helper run, which awaits
 * rt.blocking. The shared_ptr in Args keeps the Messenger alive, but the Runtime is held by
 * reference and must outlive the await. An asio awaitable starts suspended, so no job is handed
 * over until the caller awaits the task.
 */
#include "quindrel/chat/messenger/tasks.h"

#include <utility>

// A blocking job may capture only plain values and pointers: each job points at its
// arguments, which this coroutine's frame keeps alive across the await.
namespace quindrel::chat::messenger {

namespace {

// The result type is whatever f returns, carried by value. f must return something other than
// void, because the awaited result is stored in a variable before it is returned.
template <class Args, class F>
auto run(runtime::Runtime& rt, std::shared_ptr<Args> args, F f)
    -> asio::awaitable<std::invoke_result_t<F&, Args&>> {
  Args* a = args.get();
  // The job is not mutable, so f is called as const, yet *a is still a modifiable Args&, which is
  // what lets receipts_task move fields out of it.
  auto job = [a, f] { return f(*a); };
  auto result = co_await rt.blocking(std::move(job));
  co_return result;
}

}  // namespace

// Not a coroutine itself: the parameters are moved into Args during the call, before anything is
// awaited, and the awaitable returned is the one made by run.
asio::awaitable<SendOutcome> send_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                       nq::identity::Fingerprint peer,
                                       std::vector<std::string> lines, bool wake) {
  struct Args {
    std::shared_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
    std::vector<std::string> lines;
    bool wake;
  };
  // make_shared fills the aggregate by position, using C++20 parenthesised initialisation, so the
  // arguments must follow the field order of Args.
  return run(rt, std::make_shared<Args>(std::move(m), peer, std::move(lines), wake),
             [](Args& a) { return a.m->send(a.peer, a.lines, a.wake); });
}

asio::awaitable<Result<std::optional<Sent>>> send_text_task(runtime::Runtime& rt,
                                                            std::shared_ptr<Messenger> m,
                                                            nq::identity::Fingerprint peer,
                                                            std::string text, bool forwarded) {
  struct Args {
    std::shared_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
    std::string text;
    bool forwarded;
  };
  return run(rt, std::make_shared<Args>(std::move(m), peer, std::move(text), forwarded),
             [](Args& a) { return a.m->send_text_as(a.peer, a.text, a.forwarded); });
}

asio::awaitable<Result<std::optional<Sent>>> send_location_task(runtime::Runtime& rt,
                                                                std::shared_ptr<Messenger> m,
                                                                nq::identity::Fingerprint peer,
                                                                double lat, double lon,
                                                                bool forwarded) {
  struct Args {
    std::shared_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
    // Both are doubles, so swapping them here, in the make_shared call or in the lambda would
    // still compile.
    double lat, lon;
    bool forwarded;
  };
  return run(rt, std::make_shared<Args>(std::move(m), peer, lat, lon, forwarded),
             [](Args& a) { return a.m->send_location(a.peer, a.lat, a.lon, a.forwarded); });
}

asio::awaitable<Result<void>> delivery_acks_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                                 nq::identity::Fingerprint peer) {
  struct Args {
    std::shared_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
  };
  return run(rt, std::make_shared<Args>(std::move(m), peer),
             [](Args& a) { return a.m->send_delivery_acks(a.peer); });
}

asio::awaitable<Result<void>> receipts_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                            nq::identity::Fingerprint peer, std::string word,
                                            std::vector<std::string> ids,
                                            Messenger::BuildReceipt build,
                                            Messenger::MarkReceipt mark) {
  struct Args {
    std::shared_ptr<Messenger> m;
    nq::identity::Fingerprint peer;
    std::string word;
    std::vector<std::string> ids;
    Messenger::BuildReceipt build;
    Messenger::MarkReceipt mark;
  };
  return run(rt,
             std::make_shared<Args>(std::move(m), peer, std::move(word), std::move(ids),
                                    std::move(build), std::move(mark)),
             [](Args& a) {
               // ids, build and mark are moved out of Args, so this job can run only once; word is
               // passed in place.
               return a.m->receipts(a.peer, a.word, std::move(a.ids), std::move(a.build),
                                    std::move(a.mark));
             });
}

asio::awaitable<Result<Messenger::Resent>> resend_unsent_task(
    runtime::Runtime& rt, std::shared_ptr<Messenger> m,
    std::optional<nq::identity::Fingerprint> peer, resume::ResendCause cause) {
  struct Args {
    std::shared_ptr<Messenger> m;
    std::optional<nq::identity::Fingerprint> peer;
    resume::ResendCause cause;
  };
  return run(rt, std::make_shared<Args>(std::move(m), peer, cause),
             [](Args& a) { return a.m->resend_unsent(a.peer, a.cause); });
}

// A coroutine of its own, because the bool from run has to be dropped to give awaitable<void>.
// Args is therefore built only when the task is first awaited; until then the parameters wait in
// this frame.
asio::awaitable<void> resume_transfers_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m,
                                            std::optional<nq::identity::Fingerprint> peer,
                                            resume::ResendCause cause) {
  struct Args {
    std::shared_ptr<Messenger> m;
    std::optional<nq::identity::Fingerprint> peer;
    resume::ResendCause cause;
  };
  (void)co_await run(rt, std::make_shared<Args>(std::move(m), peer, cause), [](Args& a) {
    a.m->resume_transfers(a.peer, a.cause);
    // A placeholder that gives run a value to store.
    return true;
  });
}

asio::awaitable<void> ask_for_missing_task(runtime::Runtime& rt, std::shared_ptr<Messenger> m) {
  struct Args {
    std::shared_ptr<Messenger> m;
  };
  (void)co_await run(rt, std::make_shared<Args>(std::move(m)), [](Args& a) {
    a.m->ask_for_missing();
    return true;
  });
}

}  // namespace quindrel::chat::messenger
