// Linux account look-ups: the account files, parsed once and again only when
// they change, and the system's getent for what they lack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sys/accounts.hpp"
#include "sys/errors.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"

namespace kv {

namespace {

// An answer of getent is one line; anything longer is not one.
constexpr std::size_t kMaxAnswer = 64 * 1024;

// One account file, parsed once and parsed again only when it changes on
// disk: the Sender asks for a name per file, and a long-running agent must
// still see accounts that were added after it started.
class AccountFile {
 public:
  explicit AccountFile(std::string path) : path_(std::move(path)) {}

  Result<std::shared_ptr<const AccountTable>> current() {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (table_ && ::stat(path_.c_str(), &st) == 0 && sameFile(st)) return table_;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(sysError(errno, "open", path_));
    if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "stat", path_));
    std::string text = KV_TRY(readWholeFd(fd.get(), path_));
    table_ = std::make_shared<const AccountTable>(AccountTable::parse(text));
    stamp_ = st;
    return table_;
  }

 private:
  bool sameFile(const struct stat& st) const {
    return st.st_dev == stamp_.st_dev && st.st_ino == stamp_.st_ino && st.st_size == stamp_.st_size &&
           st.st_mtim.tv_sec == stamp_.st_mtim.tv_sec && st.st_mtim.tv_nsec == stamp_.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == stamp_.st_ctim.tv_sec && st.st_ctim.tv_nsec == stamp_.st_ctim.tv_nsec;
  }

  const std::string path_;
  std::mutex mutex_;
  std::shared_ptr<const AccountTable> table_;  // guarded by mutex_
  struct stat stamp_ {};                       // guarded by mutex_
};

// The system's own files are shared by every look-up of the process.
std::shared_ptr<AccountFile> sharedFile(const std::string& path) {
  static const auto passwd = std::make_shared<AccountFile>("/etc/passwd");
  static const auto group = std::make_shared<AccountFile>("/etc/group");
  if (path == "/etc/passwd") return passwd;
  if (path == "/etc/group") return group;
  return std::make_shared<AccountFile>(path);
}

std::optional<AccountEntry> fromTable(AccountFile& file, std::string_view name) {
  auto table = file.current();
  if (!table) return std::nullopt;
  const AccountEntry* entry = (*table)->byName(name);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<AccountEntry> fromTable(AccountFile& file, std::uint32_t id) {
  auto table = file.current();
  if (!table) return std::nullopt;
  const AccountEntry* entry = (*table)->byId(id);
  if (!entry) return std::nullopt;
  return *entry;
}

AccountLookup& processAccounts() {
  // The files alone: these helpers answer displays and must not wait.
  static AccountLookup lookup(AccountSources{.getent = ""});
  return lookup;
}
std::mutex processAccountsMutex;  // guards processAccounts()

}  // namespace

struct AccountLookup::Files {
  std::shared_ptr<AccountFile> users;
  std::shared_ptr<AccountFile> groups;
  AccountFile& of(AccountDb db) { return db == AccountDb::Users ? *users : *groups; }
};

bool plausibleAccountName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '-' || name.front() == '+') return false;
  if (parseAccountId(name)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > ' ' && u != 0x7f && c != ':' && c != '/' && c != '\\' && c != ',';
  });
}

AccountLookup::AccountLookup(AccountSources sources)
    : sources_(std::move(sources)),
      files_(std::make_unique<Files>(Files{sharedFile(sources_.passwd), sharedFile(sources_.group)})) {}

AccountLookup::~AccountLookup() = default;

std::optional<AccountEntry> AccountLookup::byName(AccountDb db, std::string_view name) {
  if (auto entry = fromTable(files_->of(db), name)) return entry;
  if (!plausibleAccountName(name)) return std::nullopt;
  return askSystem(db, std::string(name), false);
}

std::optional<AccountEntry> AccountLookup::byId(AccountDb db, std::uint32_t id) {
  if (auto entry = fromTable(files_->of(db), id)) return entry;
  return askSystem(db, std::to_string(id), true);
}

std::string AccountLookup::nameOf(AccountDb db, std::uint32_t id) {
  auto entry = byId(db, id);
  return entry ? entry->name : std::string();
}

std::optional<std::uint32_t> AccountLookup::idOf(AccountDb db, std::string_view name) {
  auto entry = byName(db, name);
  return entry ? parseAccountId(entry->id) : std::nullopt;
}

std::optional<AccountEntry> AccountLookup::askSystem(AccountDb db, const std::string& key, bool byNumber) {
  if (sources_.getent.empty()) return std::nullopt;
  auto cacheKey = std::make_tuple(db, byNumber, key);
  if (auto hit = asked_.find(cacheKey); hit != asked_.end()) return hit->second;
  if (systemGone_ || queries_ >= kMaxQueries || spent_ >= kTimeBudget) return std::nullopt;
  ++queries_;
  const auto started = std::chrono::steady_clock::now();

  std::optional<AccountEntry> answer;
  ChildSpec spec;
  spec.program = sources_.getent;
  spec.args = {db == AccountDb::Users ? "passwd" : "group", key};
  spec.output = ChildStdio::Pipe;
  spec.error = ChildStdio::Null;
  // What getent leaves behind (an NSS helper) ends with it at the time limit.
  spec.ownGroup = true;
  auto child = ChildProcess::start(spec);
  if (!child) {
    systemGone_ = true;
    return std::nullopt;
  }
  std::unique_ptr<ByteStream> out = (*child)->takeOutput();
  // A directory server that does not answer must not hold the transfer up:
  // at the time limit the child's group is ended and the reading stops, also
  // when something outside the group still holds the pipe open.
  std::mutex mutex;
  std::condition_variable wake;
  bool finished = false, timedOut = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, sources_.timeout, [&] { return finished; })) {
      timedOut = true;
      (*child)->kill();
      if (out) out->close();
    }
  });
  std::string text;
  char buf[4096];
  while (out && text.size() <= kMaxAnswer) {
    auto n = out->readSome(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  wake.notify_all();
  watchdog.join();
  out.reset();  // a child still writing gets a broken pipe
  auto status = (*child)->wait();
  spent_ += std::chrono::steady_clock::now() - started;

  if (timedOut || !status || (status->code != 0 && status->code != 2) || status->signal != 0) {
    // Exit status 2 is getent's "not found"; anything else means it cannot answer.
    systemGone_ = true;
    return std::nullopt;
  }
  if (status->code == 0 && text.size() <= kMaxAnswer) {
    AccountTable table = AccountTable::parse(text);
    // Only an answer for exactly the key asked counts.
    const AccountEntry* entry = byNumber ? table.byId(static_cast<std::uint32_t>(std::stoul(key))) : table.byName(key);
    if (entry && parseAccountId(entry->id)) answer = *entry;
  }
  asked_.emplace(std::move(cacheKey), answer);
  return answer;
}

std::string lookupUserName(std::uint32_t uid) {
  std::lock_guard lock(processAccountsMutex);
  return processAccounts().userName(uid);
}
std::string lookupGroupName(std::uint32_t gid) {
  std::lock_guard lock(processAccountsMutex);
  return processAccounts().groupName(gid);
}
std::optional<std::uint32_t> lookupUID(const std::string& name) {
  std::lock_guard lock(processAccountsMutex);
  return processAccounts().userId(name);
}
std::optional<std::uint32_t> lookupGID(const std::string& name) {
  std::lock_guard lock(processAccountsMutex);
  return processAccounts().groupId(name);
}

}  // namespace kv
