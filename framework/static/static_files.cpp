#include "framework/static/static_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

namespace {
using File = StaticFiles::File;
using Outcome = StaticFiles::Outcome;
using Kind = FileWatch::Kind;

// The route of each kind of change, the report that comes for it at once: a file's own watch for
// what is done to it through any of its links, its directory's for a name moved away or a
// directory removed (the root's parent's for the root), each directory's own for its moves and
// mode, and the kernel's report of a dropped watch (whatever the mask) for a file system
// unmounted. Each watch is in place before anything below it is looked at, so no change can slip
// between.

/// Directories above the root matter only when they move; their entries' changes would be noise.
constexpr uint32_t kAboveMask = IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
/// A directory of the tree: a name moved away from it (renamed, exchanged), a directory in it
/// removed; itself moved, or its mode changed. A file's name removed or renamed over changes the
/// link count of the file it named, which that file's watch reports.
constexpr uint32_t kDirectoryMask =
    IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
/// A file itself, whichever link it was changed through: written, its metadata or link count
/// changed, closed after writing (a shared mapping's writes show no other way). A link in its
/// place is not followed: what it points to could change unseen.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW;

/// Non-blocking, so that a FIFO put in the file's place cannot stall the worker in open().
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// Whether open(2) or stat(2) failing with `error` leaves the file servable later; any other
/// error (ENOENT, ENOTDIR, EACCES, ELOOP, ENXIO, EISDIR...) says it is gone or never servable.
bool isTransient(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO ||
           error == EINTR || error == EAGAIN;
}

/// What a failed stat or open says of the file.
File failed(int error) {
    return isTransient(error) ? File{Outcome::Unavailable, {}, 0, error} : File{};
}

bool sameFile(const struct stat& kept, const struct stat& status) {
    return kept.st_dev == status.st_dev && kept.st_ino == status.st_ino &&
           kept.st_size == status.st_size && sameTime(kept.st_mtim, status.st_mtim) &&
           sameTime(kept.st_ctim, status.st_ctim);
}

/// The whole contents of the open `file` when small, else the file itself; `status` is its
/// fstat then.
File readOpen(const StaticFiles::Descriptor& file, struct stat& status) {
    if (::fstat(file->fd(), &status) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (status.st_size > kCachedFileLimit) {
        return {Outcome::Servable, file, size};
    }
    std::string bytes = file->readFromStart(size);
    if (bytes.size() != size) {
        // It shrank meanwhile: not sent half.
        return {};
    }
    // Counted by the module while it keeps them, so a queue that sends them charges only its
    // record.
    return {Outcome::Servable, net::SharedBytes::countedByMaker(std::move(bytes)), size};
}

/// Whether contents read from `fd`, which `status` showed, may be kept without a watch: the
/// file did not change meanwhile, and last changed before any timestamp tick could hide a change.
bool settled(int fd, const struct stat& status) {
    struct stat after {};
    return ::fstat(fd, &after) == 0 && sameTime(after.st_ctim, status.st_ctim) &&
           std::time(nullptr) - status.st_ctim.tv_sec > kSettleSeconds;
}

/// A reference to `file` of the caller's own, counted apart from every other one.
StaticFiles::Descriptor ownReference(const StaticFiles::Descriptor& file) {
    const auto own = std::make_shared<const StaticFiles::Descriptor>(file);
    return {own, own->get()};
}

/// The file `file` has open, opened anew as a description of the caller's own: sends from one
/// description on several threads would all count on its one reference count. A reference to
/// `file` itself where that cannot be (no /proc, out of descriptors).
StaticFiles::Descriptor reopened(const StaticFiles::Descriptor& file) {
    const std::string path = "/proc/self/fd/" + std::to_string(file->fd());
    const int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) {
        return ownReference(file);
    }
    return std::make_shared<const net::FileHandle>(fd);
}

bool startsWith(const std::string& name, const std::string& prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

StaticFiles::Reader::Reader(StaticFiles& files, net::EventLoop& loop)
    : mFiles(files), mLoop(loop), mSelf(std::make_shared<Reader*>(this)) {
    const int fd = mFiles.mWatch.fd();
    // Without it, this loop's requests are answered without the reports: nothing is watched.
    mWatching = fd >= 0 && mLoop.watchPriority(fd, *this);
    const std::lock_guard lock(mFiles.mMutex);
    mFiles.mReaders.push_back(this);
    if (!mWatching && fd >= 0) {
        mFiles.mWatch.stop();
        mFiles.reset();
        mFiles.dropHits(this);
    }
}

StaticFiles::Reader::~Reader() {
    if (mWatching) {
        mLoop.unwatchPriority(mFiles.mWatch.fd(), *this);
    }
    const std::lock_guard lock(mFiles.mMutex);
    std::erase(mFiles.mReaders, this);
    for (auto& [name, record] : mFiles.mRecords) {
        if (record.home == this) {
            mLoop.deadlines().cancel(record);
            record.home = nullptr;
            // Nothing would give it back when idle.
            if (std::holds_alternative<Descriptor>(record.content)) {
                mFiles.release(record);
            }
        }
    }
    mFiles.dropHits(nullptr);
}

File StaticFiles::Reader::open(const std::string& root, const std::string& name) {
    // A full budget is left to the locked path, which gives kept bytes away.
    if (mGeneration == mFiles.mGeneration.load(std::memory_order_acquire) && root == mRoot &&
        !mFiles.mBudget.full()) {
        const auto found = mHits.find(name);
        if (found != mHits.end()) {
            Hit& hit = found->second;
            // Read, then written once: the flag's line stays shared between the loops.
            if (!hit.record->served.load(std::memory_order_relaxed)) {
                hit.record->served.store(true, std::memory_order_relaxed);
            }
            if (hit.times) {
                mLoop.deadlines().schedule(*hit.record, mFiles.mLimits.idle);
            }
            return {Outcome::Servable, hit.content, hit.size};
        }
    }
    return mFiles.open(root, name, this);
}

void StaticFiles::Reader::onEvents(uint32_t) {
    const std::lock_guard lock(mFiles.mMutex);
    mFiles.readReports();
    // What a report dropped goes from this loop at once, and from the others by their jobs.
    mFiles.dropHits(this);
    dropStale();
}

void StaticFiles::Reader::dropStale() {
    const uint64_t generation = mFiles.mGeneration.load(std::memory_order_seq_cst);
    if (mGeneration != generation) {
        mHits.clear();
        mGeneration = generation;
    }
}

void StaticFiles::Reader::dropSoon() {
    if (mDropPosted.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    mLoop.post([self = std::weak_ptr<Reader*>(mSelf)] {
        if (const auto reader = self.lock()) {
            // Cleared first: a drop after this look posts a job of its own.
            (*reader)->mDropPosted.store(false, std::memory_order_seq_cst);
            (*reader)->dropStale();
        }
    });
}

StaticFiles::Content StaticFiles::Reader::remember(const std::string& name, Record& record) {
    if (mRoot != mFiles.mRoot) {
        mHits.clear();
        mRoot = mFiles.mRoot;
    }
    Hit& hit = mHits[name];
    // References of this loop's own, counted apart from the other loops' ones.
    hit.times = false;
    if (const auto* bytes = std::get_if<Bytes>(&record.content)) {
        hit.content = net::SharedBytes::apart(*bytes);
    } else {
        // The record stays this loop's to time while the hit is of the current generation:
        // only this loop's expiry or its end takes it away, and each drops the descriptor.
        hit.times = record.home == this;
        const auto& kept = std::get<Descriptor>(record.content);
        hit.content = hit.times ? ownReference(kept) : reopened(kept);
    }
    hit.size = record.size;
    hit.record = &record;
    return hit.content;
}

StaticFiles& StaticFiles::process() {
    static auto* const files = new StaticFiles();
    return *files;
}

StaticFiles::StaticFiles(Opener opener, FileWatch::Adder adder)
    : StaticFiles(opener, adder, defaultLimits()) {}

StaticFiles::StaticFiles(Opener opener, FileWatch::Adder adder, Limits limits,
                         net::MemoryBudget& budget)
    : mOpener(opener), mLimits(limits), mBudget(budget), mWatch(adder), mAccount(budget, 0) {}

StaticFiles::~StaticFiles() {
    for (auto& [name, record] : mRecords) {
        release(record);
    }
}

int StaticFiles::openFile(const char* path, int flags) { return ::open(path, flags); }

StaticFiles::Limits StaticFiles::defaultLimits() {
    Limits limits;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        limits.descriptors =
            std::min<size_t>(limits.descriptors, descriptors.rlim_cur / kKeptDescriptorShare);
    }
    return limits;
}

size_t StaticFiles::keptBytes() const {
    const std::lock_guard lock(mMutex);
    return mAccount.held();
}

File StaticFiles::open(const std::string& root, const std::string& name, Reader* reader) {
    const std::lock_guard lock(mMutex);
    if (reader == nullptr) {
        // No loop read them before this request did come.
        readReports();
        File file = find(root, name, nullptr);
        dropHits(nullptr);
        return file;
    }
    File file = find(root, name, reader);
    dropHits(reader);
    reader->dropStale();
    const auto found = file.outcome == Outcome::Servable ? mRecords.find(name) : mRecords.end();
    if (found != mRecords.end() && found->second.check == Check::Watch &&
        !std::holds_alternative<std::monostate>(found->second.content)) {
        file.content = reader->remember(name, found->second);
    }
    return file;
}

File StaticFiles::find(const std::string& root, const std::string& name, Reader* reader) {
    if (root != mRoot) {
        reset();
        mRoot = root;
    }
    giveWay();
    if (name.empty() || name.back() == '/') {
        // Never a regular file, and the name of a directory's record.
        struct stat status {};
        return ::stat((root + name).c_str(), &status) != 0 ? failed(errno) : File{};
    }
    Record& record = recordOf(name);
    struct stat status {};
    switch (record.check) {
    case Check::None:
        return load(record, reader);
    case Check::Watch:
        break;
    case Check::Stat:
        if (::stat((root + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            !sameFile(record.readAs, status)) {
            // Gone, another file, or this one changed: it may be watchable now.
            release(record);
            return load(record, reader);
        }
        if (std::holds_alternative<std::monostate>(record.content)) {
            return loadUnwatched(record, status, reader);
        }
        break;
    }
    touch(record, reader);
    return {Outcome::Servable, record.content, record.size};
}

StaticFiles::Record& StaticFiles::recordOf(const std::string& name) {
    const auto [slot, added] =
        mRecords.try_emplace(name, *this, name.back() == '/' ? Kind::Directory : Kind::File);
    slot->second.name = &slot->first;
    return slot->second;
}

File StaticFiles::load(Record& record, Reader* reader) {
    const std::string path = mRoot + *record.name;
    if (watchFile(record)) {
        if (std::optional<File> file = readWatched(path)) {
            const bool descriptor = std::holds_alternative<Descriptor>(file->content);
            if (file->outcome != Outcome::Servable || (descriptor && reader == nullptr) ||
                !hold(record, Check::Watch, file->content, file->size, reader)) {
                mWatch.unwatch(record);
            }
            return *std::move(file);
        }
        // A symbolic link, or a file changed where inotify cannot see: what is kept of it must
        // be checked on every request.
        mWatch.unwatch(record);
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return {};
    }
    return loadUnwatched(record, status, reader);
}

std::optional<File> StaticFiles::readWatched(const std::string& path) {
    // Looked at only once watched: whatever changes after this look is reported.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return failed(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        return File{};
    }
    const int fd = mOpener(path.c_str(), kOpenFlags | O_NOFOLLOW);
    if (fd < 0) {
        // ELOOP: a link put in its place since the look.
        return errno == ELOOP ? std::nullopt : std::optional<File>(failed(errno));
    }
    const auto file = std::make_shared<const net::FileHandle>(fd);
    if (!FileWatch::seesEveryChange(fd)) {
        return std::nullopt;
    }
    return readOpen(file, status);
}

File StaticFiles::loadUnwatched(Record& record, struct stat& status, Reader* reader) {
    release(record);
    const int fd = mOpener((mRoot + *record.name).c_str(), kOpenFlags);
    if (fd < 0) {
        return failed(errno);
    }
    const auto handle = std::make_shared<const net::FileHandle>(fd);
    File file = readOpen(handle, status);
    if (file.outcome != Outcome::Servable) {
        return file;
    }
    // Kept as the stat showed it, even without its contents: the next request of the same file
    // then tries no watch again.
    record.check = Check::Stat;
    record.readAs = status;
    record.size = file.size;
    if (std::holds_alternative<Bytes>(file.content) && settled(fd, status)) {
        hold(record, Check::Stat, file.content, file.size, reader);
    }
    return file;
}

bool StaticFiles::hold(Record& record, Check check, const Content& content, uint64_t size,
                       Reader* reader) {
    if (const auto* bytes = std::get_if<Bytes>(&content)) {
        const size_t taken = (*bytes)->size();
        if (taken > mLimits.bytes) {
            return false;
        }
        while (mAccount.held() + taken > mLimits.bytes) {
            release(leastRecent(mBytes));
        }
        // Kept contents give way to clients: the least recently served goes first.
        while (!mAccount.tryGrow(taken)) {
            if (mBytes.empty()) {
                return false;
            }
            release(leastRecent(mBytes));
        }
        mBytes.push_back(record);
    }
    if (std::holds_alternative<Descriptor>(content)) {
        if (reader == nullptr || mLimits.descriptors == 0) {
            return false;
        }
        // Each Reader that serves one may hold a description of its own.
        const size_t most = std::max<size_t>(1, mLimits.descriptors / mReaders.size());
        while (mDescriptors.size() >= most) {
            release(leastRecent(mDescriptors));
        }
        mDescriptors.push_back(record);
        if (record.home == nullptr || record.home == reader) {
            reader->mLoop.deadlines().schedule(record, mLimits.idle);
            record.home = reader;
        }
    }
    record.check = check;
    record.content = content;
    record.size = size;
    return true;
}

void StaticFiles::touch(Record& record, Reader* reader) {
    Recent* recent = nullptr;
    if (std::holds_alternative<Bytes>(record.content)) {
        recent = &mBytes;
    } else if (std::holds_alternative<Descriptor>(record.content)) {
        recent = &mDescriptors;
        if (reader != nullptr && (record.home == nullptr || record.home == reader)) {
            reader->mLoop.deadlines().schedule(record, mLimits.idle);
            record.home = reader;
        }
    }
    if (recent != nullptr && &recent->back() != &record) {
        recent->splice(recent->end(), *recent, recent->iterator_to(record));
    }
    record.served.store(false, std::memory_order_relaxed);
}

StaticFiles::Record& StaticFiles::leastRecent(Recent& recent) {
    while (recent.front().served.exchange(false, std::memory_order_relaxed)) {
        recent.splice(recent.end(), recent, recent.begin());
    }
    return recent.front();
}

void StaticFiles::release(Record& record) noexcept {
    // Every Reader's hits go: see dropHits().
    mGeneration.fetch_add(1, std::memory_order_seq_cst);
    if (const auto* bytes = std::get_if<Bytes>(&record.content)) {
        mAccount.shrink((*bytes)->size());
        mBytes.erase(mBytes.iterator_to(record));
    } else if (std::holds_alternative<Descriptor>(record.content)) {
        mDescriptors.erase(mDescriptors.iterator_to(record));
    }
    record.content = Content();
    record.size = 0;
    record.check = Check::None;
    record.served.store(false, std::memory_order_relaxed);
    if (record.kind == Kind::File) {
        mWatch.unwatch(record);
    }
}

void StaticFiles::expire(Record& record) {
    const std::lock_guard lock(mMutex);
    Reader* const home = record.home;
    record.home = nullptr;
    if (std::holds_alternative<Descriptor>(record.content)) {
        release(record);
    }
    dropHits(home);
    if (home != nullptr) {
        home->dropStale();
    }
}

void StaticFiles::dropHits(Reader* caller) {
    const uint64_t generation = mGeneration.load(std::memory_order_relaxed);
    if (generation == mToldGeneration) {
        return;
    }
    mToldGeneration = generation;
    for (Reader* reader : mReaders) {
        if (reader != caller) {
            reader->dropSoon();
        }
    }
}

void StaticFiles::giveWay() {
    while (!mBytes.empty() && mBudget.full()) {
        release(leastRecent(mBytes));
    }
}

bool StaticFiles::watchRoot() {
    std::string absolute = mRoot;
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return false;
        }
        absolute = std::string(cwd) + "/" + mRoot;
    }
    // Top down, each directory watched before the one below it is looked up.
    std::string path;
    Record* parent = nullptr;
    std::string parentPath;
    size_t at = 0;
    while (at < absolute.size()) {
        const size_t end = std::min(absolute.find('/', at), absolute.size());
        const std::string part = absolute.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // Resolved by the kernel after a link it followed, not by the path's text.
            return false;
        }
        parentPath = path.empty() ? "/" : path;
        parent = &mAbove.emplace_back(*this, Kind::Above);
        if (!mWatch.watch(*parent, parentPath, kAboveMask)) {
            return false;
        }
        mRootName = part;
        path += "/" + part;
    }
    // The root's removal is told at once by its parent alone: its own watch stays while a file
    // below it is open.
    if (parent != nullptr && !mWatch.watch(*parent, parentPath, kAboveMask | IN_DELETE)) {
        return false;
    }
    return mWatch.watch(recordOf("/"), path.empty() ? "/" : path, kDirectoryMask);
}

bool StaticFiles::watchFile(Record& record) {
    const std::string& name = *record.name;
    if (mWatch.fd() < 0 || name.front() != '/') {
        return false;
    }
    if (mRootState == Root::Unknown) {
        mRootState = watchRoot() ? Root::Watched : Root::Unwatchable;
    }
    if (mRootState != Root::Watched) {
        return false;
    }
    for (size_t slash = name.find('/', 1); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        Record& directory = recordOf(name.substr(0, slash + 1));
        if (directory.wd < 0 &&
            !mWatch.watch(directory, mRoot + name.substr(0, slash), kDirectoryMask)) {
            return false;
        }
    }
    mWatch.unwatch(record);
    return mWatch.watch(record, mRoot + name, kFileMask);
}

void StaticFiles::readReports() {
    const bool read = mWatch.read([this](const inotify_event& event, FileWatch::Watched* watched) {
        handle(event, watched);
    });
    if (!read) {
        // Reports may be lost: nothing kept can be trusted, and nothing more will be.
        mWatch.stop();
        reset();
    }
}

void StaticFiles::handle(const inotify_event& event, FileWatch::Watched* watched) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        reset();
        return;
    }
    if (watched == nullptr) {
        // Removed by us; its last reports still come.
        return;
    }
    auto& record = static_cast<Record&>(*watched);
    if (event.len == 0) {
        // Of the watched inode itself, or the kernel dropped its watch (IN_IGNORED, which also
        // follows each IN_UNMOUNT).
        if ((event.mask & IN_UNMOUNT) == 0) {
            dropCovered(record);
        }
        return;
    }
    if (record.kind == Kind::Above) {
        // The root's parent: of its entries, only the root's removal matters.
        if (mRootName == event.name) {
            reset();
        }
        return;
    }
    // An entry of a directory. A directory moved away reports it itself, a file's name removed
    // reaches the file's own watch, and so do its attributes.
    const std::string entry = *record.name + event.name;
    if ((event.mask & IN_ISDIR) == 0) {
        if ((event.mask & IN_MOVED_FROM) != 0) {
            const auto found = mRecords.find(entry);
            if (found != mRecords.end()) {
                release(found->second);
            }
        }
    } else if ((event.mask & IN_DELETE) != 0) {
        // Said here at once: the directory's own watch stays while a file below it is open.
        dropBelow(entry + "/");
    }
}

void StaticFiles::dropCovered(Record& record) {
    if (record.kind == Kind::File) {
        for (FileWatch::Watched* name = &record; name != nullptr;) {
            FileWatch::Watched* next = name->nextOnWatch;
            release(static_cast<Record&>(*name));
            name = next;
        }
    } else if (record.kind == Kind::Directory && *record.name != "/") {
        const std::string directory = *record.name;
        dropBelow(directory);
    } else {
        reset();
    }
}

void StaticFiles::dropBelow(const std::string& directory) {
    for (auto& [name, record] : mRecords) {
        if (startsWith(name, directory)) {
            release(record);
            mWatch.unwatch(record);
        }
    }
}

void StaticFiles::reset() {
    for (auto& [name, record] : mRecords) {
        release(record);
    }
    mWatch.clear();
    mAbove.clear();
    mRootState = Root::Unknown;
}
