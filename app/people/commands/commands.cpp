/*
 * Answers the page's commands about contacts, blocking, reports, QR pictures and the identity.
 * add_commands registers them with a Dispatcher; those that need the session await it, run one
 * step on the blocking pool and return JSON or a failure value. A pool step holds only raw
 * pointers and references, so each coroutine keeps the session, request and arguments in its own
 * frame until the step is done. Import and start over work on the data folder and ask for no
 * session. register_commands ties the commands to the services found through the app's Handle.
 */
#include "app/people/commands/commands.h"

#include <exception>
#include <utility>

#include "app/chats/chats.h"
#include "app/people/placing/placing.h"
#include "app/people/report/report.h"
#include "quindrel/qr/qr.h"
#include "quindrel/transfer/transfer.h"
#include "util/utf8.h"

namespace quindrel_desktop::people {

namespace command = quindrel_desktop::commands;
namespace handle = quindrel_desktop::handle;
namespace session = quindrel::session;
namespace fs = std::filesystem;
using command::Outcome;
using command::Request;
using Req = std::shared_ptr<const Request>;
using K = Failure::Kind;

Json failure(Failure::Kind kind, std::string_view detail) {
  return Failure{kind, std::string(detail)}.value();
}

namespace {

// Decodes one UTF-8 sequence at `i`; a byte that starts no whole sequence counts as itself.
char32_t next_char(std::string_view s, size_t& i) {
  // Needs i < s.size(). A stray byte 0xA0 becomes U+00A0, which is_space then takes for a space.
  const auto q = nq::util::utf8::next(s, i, nq::util::utf8::Rule::Shape);
  const char32_t c = q.ok ? q.code : static_cast<unsigned char>(s[i]);
  i += q.length;
  return c;
}

// The code points with Unicode's White_Space property. Zero-width ones such as U+200B are not
// among them, so trim keeps them.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim(std::string_view text) {
  // begin == text.size() means that only spaces were seen so far. end moves past each other
  // character, so inner spaces stay: for " a b ", begin is 1, end goes from 2 to 4, and "a b" is
  // left.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = next_char(text, i);
    if (is_space(c)) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  if (begin == text.size()) return {};
  return std::string(text.substr(begin, end - begin));
}

// Exactly 64 hex digits, which stand for 32 bytes, in either case. Nothing is trimmed first, so a
// space around the key makes it fail.
bool is_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

namespace {

// Rethrows to get at the exception's type, so e must not be null. Callers use the text as the
// detail of a NotSaved failure.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("the job failed: ") + x.what();
  } catch (...) {
    return "the job failed";
  }
}

// What the core already wrote as JSON text goes to the page as it stands.
Json written(const std::string& body) { return command::written(body); }

}  // namespace

// Seals the identity under a fresh code and writes it to a new file. The reply carries the code
// beside the path, because import_identity needs it to open the file.
std::expected<Json, Json> export_identity(session::Session& s, const fs::path& folder,
                                          std::string_view date) {
  const std::string code = quindrel::transfer::new_code();
  std::vector<uint8_t> sealed;
  {
    nq::util::SecretBytes identity = s.export_identity();
    sealed = quindrel::transfer::seal(identity.view(), code);
    identity.clear();  // wiped before anything else can fail
  }
  auto written = write_new(folder, "quindrel-identity-" + std::string(date), "zip", sealed);
  if (!written) return std::unexpected(failure(K::NotSaved, written.error().detail));
  Json out = Json::object();
  out["path"] = written->string();
  out["code"] = code;
  return out;
}

// Opens, checks and only then replaces, so a wrong code or content that does not look like an
// identity never reaches replace_identity.
std::expected<void, Json> import_identity(const fs::path& folder, std::span<const uint8_t> file,
                                          std::string_view code, const SealerMaker& sealer) {
  auto opened = quindrel::transfer::open(file, code);
  if (!opened) {
    return std::unexpected(opened.error() == quindrel::transfer::OpenError::NotAnExport
                               ? failure(K::NotAnExport)
                               : failure(K::WrongCode));
  }
  nq::util::SecretBytes identity = std::move(*opened);
  if (!quindrel::transfer::looks_like_identity(identity.view())) {
    identity.clear();
    return std::unexpected(failure(K::NotAnExport));
  }
  auto replaced = session::Session::replace_identity(folder, *sealer(), identity.view());
  // Cleared before the result is looked at, so the success and failure returns below both leave it
  // wiped.
  identity.clear();
  if (!replaced) {
    // The vault can still turn down content that passed the check above; the page then gets the
    // same NotAnExport.
    if (replaced.error().kind == quindrel::vault::Failure::NotAnIdentity)
      return std::unexpected(failure(K::NotAnExport));
    return std::unexpected(failure(K::NotSaved, quindrel::vault::display(replaced.error())));
  }
  return {};
}

std::expected<void, Json> start_over(const fs::path& folder, const SealerMaker& sealer) {
  // sealer() is called here, within the pool step, and not when the command is registered.
  auto r = session::Session::start_over(folder, *sealer());
  if (!r) return std::unexpected(failure(K::NotSaved, quindrel::vault::display(r.error())));
  return {};
}

void wake_chat(const Running& engine, const std::string& key) {
  auto peer = engine.conversations->contact(key);
  if (!peer) return;  // not a contact, or blocked
  (void)engine.messenger->send_delivery_acks(*peer);
}

namespace {

using command::NoArgs;
NQ_ARGS(Person, (std::string, key));
NQ_ARGS(Renaming, (std::string, key), (std::string, name));
NQ_ARGS(Adding, (std::string, link), (std::string, name));

// Runs f on the blocking pool; f may capture only references and raw pointers.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off(handle::Handle& app, F f) {
  // The caller stays suspended until f has ended, which keeps the locals that f points to alive.
  co_return co_await app.runtime().blocking(f);
}

using SessionPtr = std::shared_ptr<session::Session>;

// The shape of the session commands: the session first, then the step on the blocking pool.
template <class Step>
asio::awaitable<Outcome> with_session(handle::Handle& app, const Sessions& sessions, Step step) {
  // Must stay a local of this frame: it holds the session while the pool thread works through p.
  auto s = co_await sessions(app);
  if (!s) co_return std::unexpected(s.error());
  session::Session* p = s->get();
  const Step* st = &step;
  co_return co_await off(app, [p, st] { return (*st)(*p); });
}

// Runs detached from add_contact, whose frame can be gone by then, so engine and key are taken by
// value. The pointers below refer to this frame's own copies.
asio::awaitable<void> wake(handle::Handle& app, Running engine, std::string key) {
  const Running* e = &engine;
  const std::string* k = &key;
  try {
    co_await off(app, [e, k] {
      wake_chat(*e, *k);
      return 0;
    });
  } catch (...) {
    // Nobody waits for the receipts; the next resend pass owes them again.
  }
}

// Takes the record by value, so the frame has its own link and name for the pool step to point to.
asio::awaitable<Outcome> add_contact(Adding a, handle::Handle& app, Sessions sessions,
                                     Engine engine) {
  const std::string& link = a.link;
  const std::string& name = a.name;
  auto s = co_await sessions(app);
  if (!s) co_return std::unexpected(s.error());
  session::Session* p = s->get();
  const std::string *l = &link, *n = &name;
  auto added = co_await off(app, [p, l, n] { return p->add_contact(*l, *n); });
  if (!added) {
    switch (added.error().kind) {
      case session::AddFailure::NotALink: co_return std::unexpected(failure(K::NotALink));
      case session::AddFailure::ThatIsYou: co_return std::unexpected(failure(K::ThatIsYou));
      case session::AddFailure::NotSaved:
        co_return std::unexpected(failure(K::NotSaved, added.error().detail));
    }
  }
  // Not awaited: the contact is already added, and the reply does not depend on the receipts.
  // Without a running engine the wake-up is skipped.
  if (auto running = engine(app)) app.runtime().spawn(wake(app, std::move(*running), added->key)).detach();
  co_return written(added->json());
}

asio::awaitable<Outcome> report_block(Person a, handle::Handle& app, Sessions sessions) {
  const std::string& key = a.key;
  auto s = co_await sessions(app);
  if (!s) co_return std::unexpected(s.error());
  session::Session* p = s->get();
  const std::string* k = &key;
  // What the pool step brings back: either unsaved, or the code that goes into the mail.
  struct Step {
    bool unsaved = false;
    std::string code;
  };
  const Step step = co_await off(app, [p, k] {
    (void)p->block(*k);  // already blocked or not a key: the report still goes
    // A key that should now be on the list and is not: the list was not saved.
    if (is_key(*k) && !p->is_blocked(*k)) return Step{true, {}};
    // When the session has no code for this key, the mail names the key as it was given.
    return Step{false, p->code_of(*k).value_or(*k)};
  });
  if (step.unsaved) co_return std::unexpected(failure(K::NotSaved, "the block list could not be saved"));
  // Reached only when the key is on the block list or is no valid key at all, so a failed save is
  // reported before any mail opens.
  co_return Json(app.open_external(report_mail(step.code)));
}

asio::awaitable<Outcome> read_qr_image(Req r, handle::Handle& app) {
  // Comes from r, which this frame holds while the pool step reads the bytes.
  const command::Bytes* body = r->raw().bytes;
  if (body == nullptr) co_return std::unexpected(failure(K::NotAPicture));
  // Starts as a failure because it is declared before the try and read after it. The step either
  // assigns it or throws, and then the catch returns.
  quindrel::qr::Result<std::string> read = std::unexpected(
      quindrel::qr::QrImageError{quindrel::qr::Failure::NotAPicture, {}});
  try {
    read = co_await off(app, [body] { return quindrel::qr::read_qr(*body); });
  } catch (...) {
    co_return std::unexpected(failure(K::NotAPicture));
  }
  if (!read) {
    // A picture that was read but shows no code is told apart; every other kind of error becomes
    // NotAPicture.
    co_return std::unexpected(
        failure(read.error().kind == quindrel::qr::Failure::NoCode ? K::NoCode : K::NotAPicture));
  }
  co_return Json(*read);
}

asio::awaitable<Outcome> identity_export(Req, handle::Handle& app, Sessions sessions, Folder folder) {
  auto s = co_await sessions(app);
  if (!s) co_return std::unexpected(s.error());
  auto where = folder();
  if (!where) co_return std::unexpected(failure(K::NotSaved, kUnknownPath));
  const std::string date = today(app.runtime().clock());
  session::Session* p = s->get();
  const fs::path* w = &*where;
  const std::string* d = &date;
  // An exception thrown on the pool thread comes out of the co_await here, and its text reaches
  // the page as the detail of NotSaved.
  try {
    co_return co_await off(app, [p, w, d] { return export_identity(*p, *w, *d); });
  } catch (...) {
    co_return std::unexpected(failure(K::NotSaved, what_of(std::current_exception())));
  }
}

// Takes no Sessions: the identity is replaced in the data folder, without asking for the current
// session.
asio::awaitable<Outcome> identity_import(Req r, handle::Handle& app, DataFolder data_folder,
                                         SealerMaker sealer) {
  const command::Bytes* body = r->raw().bytes;
  if (body == nullptr) co_return std::unexpected(failure(K::NotAnExport));
  // A missing header gives an empty code, which import_identity handles like any other.
  const std::string code = r->headers.text("code").value_or("");
  const fs::path folder = data_folder(app);
  const std::string* c = &code;
  const fs::path* f = &folder;
  const SealerMaker* m = &sealer;
  // A default std::expected<void, Json> means success. That never leaks out by mistake, since the
  // step either assigns it or throws into the catch, which returns.
  std::expected<void, Json> done;
  try {
    done = co_await off(app, [body, c, f, m] { return import_identity(*f, *body, *c, *m); });
  } catch (...) {
    co_return std::unexpected(failure(K::NotSaved, what_of(std::current_exception())));
  }
  if (!done) co_return std::unexpected(done.error());
  co_return Json(nullptr);
}

asio::awaitable<Outcome> identity_start_over(Req, handle::Handle& app, DataFolder data_folder,
                                             SealerMaker sealer) {
  const fs::path folder = data_folder(app);
  const fs::path* f = &folder;
  const SealerMaker* m = &sealer;
  std::expected<void, Json> done;
  try {
    done = co_await off(app, [f, m] { return start_over(*f, *m); });
  } catch (...) {
    co_return std::unexpected(failure(K::NotSaved, what_of(std::current_exception())));
  }
  if (!done) co_return std::unexpected(done.error());
  co_return Json(nullptr);
}

using Step = std::function<Outcome(session::Session&)>;

// The request, kept in the frame, holds the record the step reads.
asio::awaitable<Outcome> session_step(Req, handle::Handle& app, Sessions sessions, Step step) {
  // The step and the request stay in this frame until the pool is done. Dropping the unnamed Req
  // parameter would leave the step's reference to its record without anything that holds the
  // record.
  const Step* st = &step;
  co_return co_await with_session(app, sessions, [st](session::Session& s) { return (*st)(s); });
}

// `step(record, session)` runs on the blocking pool once the session is open.
template <class F>
command::Entry on_session(Sessions sessions, F step) {
  using Record = command::param_t<F, 0>;
  // The record type is read off the step's first parameter, so a lambda that takes const Person&
  // gets a Person. step is copied for each request, while a is only referred to.
  return command::async([sessions, step](const Record& a, Req r, handle::Handle& app) {
    return session_step(std::move(r), app, sessions,
                        [&a, step](session::Session& s) { return step(a, s); });
  });
}

}  // namespace

// The services come in as functions that are called when a command runs, so none of them has to be
// ready at registration.
void add_commands(quindrel_desktop::commands::Dispatcher& d, Sessions sessions, Engine engine,
                  Folder folder, DataFolder data_folder, SealerMaker sealer) {
  d.add({.name = "contacts",
         .entry = on_session(sessions, [](const NoArgs&, session::Session& s) -> Outcome {
           // While the list holds only the bracket its size is 1, so no comma precedes the first
           // contact: no contacts give "[]", and two give "[A,B]" with A and B as their JSON.
           std::string list = "[";
           for (const auto& c : s.contacts()) {
             if (list.size() > 1) list += ',';
             list += c.json();
           }
           return written(list + "]");
         })});
  d.add({.name = "me",
         .entry = on_session(sessions, [](const NoArgs&, session::Session& s) -> Outcome {
           return written(s.me().body());
         })});
  d.add({.name = "contact_rename",
         .entry = on_session(sessions, [](const Renaming& a, session::Session& s) -> Outcome {
           // A name made only of spaces reaches rename as an empty string.
           auto done = s.rename(a.key, trim(a.name));
           if (!done) return std::unexpected(failure(K::NotSaved, done.error()));
           return Json(nullptr);
         })});
  d.add({.name = "contact_verify",
         .entry = on_session(sessions, [](const Person& a, session::Session& s) -> Outcome {
           auto done = s.mark_verified(a.key);
           if (!done) return std::unexpected(failure(K::NotSaved, done.error()));
           return Json(nullptr);
         })});
  d.add({.name = "remove_contact",
         .entry = on_session(sessions, [](const Person& a, session::Session& s) -> Outcome {
           return Json(s.remove_contact(a.key));
         })});
  d.add({.name = "block",
         .entry = on_session(sessions, [](const Person& a, session::Session& s) -> Outcome {
           return Json(s.block(a.key));
         })});
  d.add({.name = "unblock",
         .entry = on_session(sessions, [](const Person& a, session::Session& s) -> Outcome {
           return Json(s.unblock(a.key));
         })});
  d.add({.name = "add_contact",
         .entry = command::async([sessions, engine](const Adding& a, Req, handle::Handle& app) {
           return add_contact(a, app, sessions, engine);
         })});
  d.add({.name = "report_block",
         .entry = command::async([sessions](const Person& a, Req, handle::Handle& app) {
           return report_block(a, app, sessions);
         })});
  // The address is worked out from the key alone, so this command needs neither the session nor
  // the blocking pool.
  d.add({.name = "contact_address",
         .entry = command::sync([](const Person& a, const Request&, handle::Handle&) -> Outcome {
           auto address = session::address_of(a.key);
           if (!address) return std::unexpected(failure(K::NotALink));
           return written(address->body());
         })});
  // Takes the request itself instead of a record, because the picture arrives as raw bytes. It
  // sets its own body limit for the same reason, as identity_import does.
  d.add({.name = "read_qr_image",
         .body_limit = 128 * commands::kMiB,
         .entry = command::AsyncEntry(&read_qr_image)});
  d.add({.name = "identity_export",
         .entry = command::AsyncEntry([sessions, folder](Req r, handle::Handle& app) {
           return identity_export(std::move(r), app, sessions, folder);
         })});
  d.add({.name = "identity_import",
         .body_limit = 1 * commands::kMiB,
         .entry = command::AsyncEntry([data_folder, sealer](Req r, handle::Handle& app) {
           return identity_import(std::move(r), app, data_folder, sealer);
         })});
  d.add({.name = "identity_start_over",
         .entry = command::AsyncEntry([data_folder, sealer](Req r, handle::Handle& app) {
           return identity_start_over(std::move(r), app, data_folder, sealer);
         })});
  d.add({.name = "app_restart",
         .entry = command::SyncEntry([](const Request&, handle::Handle& app) -> Outcome {
           app.restart();
           return Json(nullptr);
         })});
}

namespace {

// A missing service throws instead of giving a failure value, so People must be registered before
// the first command that needs it runs.
std::shared_ptr<People> people_of(handle::Handle& app) {
  auto p = app.state<People>();
  if (!p) throw std::logic_error("the people service is not registered");
  return p;
}

// Turns the service's own error into JSON, which the commands pass on unchanged.
asio::awaitable<SessionResult> registered_session(handle::Handle& app) {
  auto p = people_of(app);
  auto s = co_await p->session();
  if (!s) co_return std::unexpected(s.error().value());
  co_return *s;
}

// Empty without a chats service or before a successful start; add_contact then skips its wake-up.
std::optional<Running> registered_engine(handle::Handle& app) {
  auto c = app.state<chats::Chats>();
  if (!c) return std::nullopt;
  auto live = c->live();  // set only by a start that succeeded
  if (!live) return std::nullopt;
  return Running{live->conversations, live->messenger};
}

}  // namespace

// The lookups go through the Handle on each call, so an engine started after registration is still
// found.
void register_commands(quindrel_desktop::commands::Dispatcher& d) {
  add_commands(d, &registered_session, &registered_engine, &export_folder,
               [](handle::Handle& app) { return people_of(app)->data_dir(); });
}

}  // namespace quindrel_desktop::people
