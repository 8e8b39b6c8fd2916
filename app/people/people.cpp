#include "app/people/people.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <thread>

#include "quindrel/credentials/entries.h"
#include "quindrel/keystore/keystore.h"
#include "util/quoted.h"

namespace quindrel_desktop::people {

using Kind = Failure::Kind;

std::string_view word(Kind kind) {
  switch (kind) {
    case Kind::NoIdentity: return "NoIdentity";
    case Kind::KeystoreSilent: return "KeystoreSilent";
    case Kind::KeystoreUnreachable: return "KeystoreUnreachable";
    case Kind::NotALink: return "NotALink";
    case Kind::ThatIsYou: return "ThatIsYou";
    case Kind::NotSaved: return "NotSaved";
    case Kind::NoCode: return "NoCode";
    case Kind::NotAPicture: return "NotAPicture";
    case Kind::NotAnExport: return "NotAnExport";
    case Kind::WrongCode: return "WrongCode";
  }
  return "NoIdentity";
}

bool carries_detail(Kind kind) { return kind == Kind::NoIdentity || kind == Kind::NotSaved; }

Json Failure::value() const {
  Json v = Json::object();
  v["kind"] = std::string(word(kind));
  if (carries_detail(kind)) v["detail"] = detail;
  return v;
}

std::string Failure::debug() const {
  std::string out(word(kind));
  if (carries_detail(kind)) {
    out += '(';
    nq::util::put_quoted(out, detail);
    out += ')';
  }
  return out;
}

SealerMaker keystore_sealer() {
  return [] {
    return std::make_unique<quindrel::keystore::KeystoreSealer>(
        quindrel::keystore::KeystoreSealer::make(std::string(quindrel::credentials::kService),
                                                 std::string(quindrel::credentials::kVaultKeyAccount)));
  };
}

Result<SessionPtr> open_job(const std::filesystem::path& data_dir, const SealerMaker& sealer) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Failure::no_identity(ec.message()));
  auto s = sealer();
  if (!s) return std::unexpected(Failure::no_identity("no vault sealer"));
  auto opened = quindrel::session::Session::open(data_dir, *s);
  if (!opened) return std::unexpected(Failure::no_identity(std::move(opened.error())));
  return std::move(*opened);
}

// The open job: runs on a thread of its own (never the runtime's blocking pool, whose
// shutdown would wait for a silent credential store) and is never cancelled. Its result
// waits here until a caller collects it. The job may outlive the service and its runtime,
// so it wakes the service's channel only while the service is there.
struct People::Job {
  std::mutex mu;
  std::optional<Result<SessionPtr>> result;  // guarded by mu
  Channel* wake = nullptr;                    // guarded by mu

  std::optional<Result<SessionPtr>> take() {
    std::lock_guard lock(mu);
    return std::move(result);
  }
  bool finished() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  void finish(Result<SessionPtr> r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    if (wake) wake->try_send(std::error_code{}, 0);
  }
};

// The initialisation right: one token in a channel of one. A holder that is dropped gives
// the token back from its guard.
struct People::Right {
  explicit Right(const asio::any_io_executor& ex) : ch(ex, 1) { ch.try_send(std::error_code{}, 0); }
  Channel ch;
};

namespace {
struct Held {
  People::Channel* ch;
  ~Held() { ch->try_send(std::error_code{}, 0); }
};

// The folder is there with no vault in it: an opening that failed there failed at the keyring.
bool no_vault_yet(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  for (const char* name : {quindrel::vault::kMainName, quindrel::vault::kPrevName})
    if (std::filesystem::symlink_status(dir / name, ec).type() != std::filesystem::file_type::not_found)
      return false;
  return true;
}

asio::awaitable<void> wait_done(std::shared_ptr<People::Job> job, People::Channel* done) {
  if (job->finished()) co_return;
  co_await done->async_receive(asio::use_awaitable);
}
}  // namespace

People::People(std::filesystem::path data_dir, quindrel::runtime::Runtime& rt, SealerMaker sealer)
    : data_dir_(std::move(data_dir)),
      rt_(rt),
      sealer_(std::move(sealer)),
      right_(std::make_shared<Right>(rt.executor())),
      done_(std::make_unique<Channel>(rt.executor(), 1)) {}

People::~People() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mu);
  slot_->wake = nullptr;
}

SessionPtr People::opened() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  if (auto* s = std::get_if<SessionPtr>(&outcome_)) return *s;
  return nullptr;
}

Result<SessionPtr> People::answer() const {
  if (auto* s = std::get_if<SessionPtr>(&outcome_)) return *s;
  return std::unexpected(std::get<Failure>(outcome_));
}

asio::awaitable<Result<SessionPtr>> People::session() {
  if (set_.load(std::memory_order_acquire)) co_return answer();
  auto self = shared_from_this();
  auto right = right_;
  co_await right->ch.async_receive(asio::use_awaitable);
  Held held{&right->ch};
  if (set_.load(std::memory_order_acquire)) co_return answer();

  if (!slot_) {
    auto job = std::make_shared<Job>();
    job->wake = done_.get();
    try {
      std::thread([job, dir = data_dir_, sealer = sealer_] {
        try {
          job->finish(open_job(dir, sealer));
        } catch (const std::exception& e) {
          job->finish(std::unexpected(Failure::no_identity(std::string("the opening failed: ") + e.what())));
        } catch (...) {
          job->finish(std::unexpected(Failure::no_identity("the opening failed")));
        }
      }).detach();
      jobs_started_.fetch_add(1);
    } catch (const std::system_error& e) {
      job->finish(std::unexpected(Failure::no_identity(std::string("the opening could not start: ") + e.what())));
    }
    slot_ = std::move(job);
  }
  auto job = slot_;
  const bool in_time = co_await rt_.timeout(kSessionWait, wait_done(job, done_.get()));
  if (!in_time) co_return std::unexpected(Failure{Kind::KeystoreSilent, {}});

  slot_.reset();
  auto result = job->take();
  // With no vault file nothing sealed exists that the keyring could not open: it is the
  // keyring that could not be reached, which may be unlocked or started before a retry.
  if (!(result && *result) && no_vault_yet(data_dir_))
    co_return std::unexpected(Failure{Kind::KeystoreUnreachable, {}});
  {
    std::lock_guard lock(cell_mu_);
    if (result && *result)
      outcome_ = **result;
    else
      outcome_ = result ? result->error() : Failure::no_identity("the opening ended without a result");
    set_.store(true, std::memory_order_release);
  }
  co_return answer();
}

}  // namespace quindrel_desktop::people
