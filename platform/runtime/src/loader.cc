// Modules are shared objects.  Loading one:
//  1. Refuse a path that names no regular file (dlopen would search the
//     library path for a bare name, and we open by path only).
//  2. Unless this version of the file is loaded already, read it and refuse it
//     when it records a kit version that this run time does not fit (module.h),
//     before any of its code runs; then dlopen a private copy of it (below)
//     with every symbol resolved now, so a broken module fails here and not in
//     the middle of a call.
//  3. Find dbkit_module() and check the descriptor's version and kind.
// Loaded files are never closed: functions and objects of a module may be
// referenced (handlers, std::function targets, statics) long after its last
// handle has gone.  So each module runs from a private copy of its file: a
// module rebuilt or copied over in
// place while the process runs would otherwise be rewritten under the mapping
// that its code, and its destructors at exit, run from.  A file that has
// changed since it was loaded is loaded again, as it is now.
#include "loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.h"
#include "engine/settings.h"

namespace fs = std::filesystem;

namespace rt {

std::string moduleExtension(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::Library:
      return ".library";
    case ModuleKind::Form:
      return ".form";
    case ModuleKind::Script:
      return ".script";
  }
  return "";
}

namespace detail {
namespace {

std::string kindWord(ModuleKind kind) { return moduleExtension(kind).substr(1); }

bool endsWithModuleExtension(const std::string& name) {
  std::string low;
  for (char c : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (ModuleKind k : {ModuleKind::Library, ModuleKind::Form, ModuleKind::Script}) {
    const std::string ext = moduleExtension(k);
    if (low.size() > ext.size() && low.compare(low.size() - ext.size(), ext.size(), ext) == 0)
      return true;
  }
  return false;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtimeNs;
  bool operator==(const FileId&) const = default;
};

FileId fileId(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The loaded module of each path, as the file was when it was loaded.
std::map<std::string, std::pair<FileId, void*>>& loaded() {
  static auto* m = new std::map<std::string, std::pair<FileId, void*>>;
  return *m;
}

// False for an ELF file cut short: dlopen maps its segments past the end of the file, and
// the first touch of such a page kills the process (SIGBUS) instead of failing the load.
bool segmentsInFile(const std::string& bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    return true;  // not a 64-bit ELF file: dlopen refuses it by itself
  }
  Elf64_Ehdr eh;
  bytes.copy(reinterpret_cast<char*>(&eh), sizeof eh);
  const std::size_t table = eh.e_phoff, count = eh.e_phnum;
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || table > bytes.size() ||
      count > (bytes.size() - table) / sizeof(Elf64_Phdr)) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Elf64_Phdr ph;
    bytes.copy(reinterpret_cast<char*>(&ph), sizeof ph, table + i * sizeof ph);
    if (ph.p_type == PT_LOAD &&
        (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset))
      return false;
  }
  return true;
}

// While a module's own code runs during its load, a crash there is reported by
// the file's name and ends the process with a code of its own.
char crashNote[1024];
std::size_t crashNoteLength = 0;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

extern "C" void onLoadCrash(int) {
  (void)!::write(STDERR_FILENO, crashNote, crashNoteLength);
  ::_exit(kExitModuleCrashed);
}

class LoadCrashGuard {
 public:
  explicit LoadCrashGuard(const std::string& what) {
    const std::string note = what + " crashed while it was being loaded: it is damaged, or not "
                                    "built for this system\n";
    crashNoteLength = std::min(note.size(), sizeof crashNote);
    std::memcpy(crashNote, note.data(), crashNoteLength);
    struct sigaction sa = {};
    sa.sa_handler = onLoadCrash;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
      ::sigaction(kCrashSignals[i], &sa, &saved_[i]);
  }
  ~LoadCrashGuard() {
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i)
      ::sigaction(kCrashSignals[i], &saved_[i], nullptr);
  }
  LoadCrashGuard(const LoadCrashGuard&) = delete;
  LoadCrashGuard& operator=(const LoadCrashGuard&) = delete;

 private:
  struct sigaction saved_[std::size(kCrashSignals)];
};

// The text of the module's kit-version section, read from the file's section headers
// without loading it; nullopt when the file has no such section (not a 64-bit ELF
// file, or not made with the entry macros).
std::optional<std::string> builtForVersion(const std::string& bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  Elf64_Ehdr eh;
  bytes.copy(reinterpret_cast<char*>(&eh), sizeof eh);
  const std::size_t table = eh.e_shoff, count = eh.e_shnum;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || table > bytes.size() ||
      count > (bytes.size() - table) / sizeof(Elf64_Shdr) || eh.e_shstrndx >= count) {
    return std::nullopt;
  }
  auto header = [&](std::size_t i) {
    Elf64_Shdr sh;
    bytes.copy(reinterpret_cast<char*>(&sh), sizeof sh, table + i * sizeof sh);
    return sh;
  };
  // A section's bytes, or an empty view when they lie outside the file.
  auto contents = [&](const Elf64_Shdr& sh) {
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > bytes.size() ||
        sh.sh_size > bytes.size() - sh.sh_offset)
      return std::string_view();
    return std::string_view(bytes).substr(sh.sh_offset, sh.sh_size);
  };
  const std::string_view names = contents(header(eh.e_shstrndx));
  for (std::size_t i = 0; i < count; ++i) {
    const Elf64_Shdr sh = header(i);
    if (sh.sh_name >= names.size()) continue;
    const std::string_view name = names.substr(sh.sh_name);
    if (name.substr(0, name.find('\0')) != DBKIT_MODULE_VERSION_SECTION) continue;
    const std::string_view text = contents(sh);
    return std::string(text.substr(0, text.find('\0')));
  }
  return std::nullopt;
}

// "0.1" of the version "0.1.4": what a module and the run time must share.  "" when
// the text is not a version (digits and dots, major and minor at least).
std::string majorMinor(const std::string& version) {
  const std::size_t dot = version.find('.');
  if (version.empty() || version.size() > 32 || dot == 0 || dot == std::string::npos ||
      version.find_first_not_of("0123456789.") != std::string::npos)
    return "";
  const std::string mm = version.substr(0, version.find('.', dot + 1));
  return mm.back() == '.' ? "" : mm;
}

// dlopen of a private copy of the file's bytes (kept open for the life of the process).
void* openCopy(const std::string& fullPath, const std::string& bytes) {
  if (!segmentsInFile(bytes)) {
    ::dlerror();  // the caller reports "not a module", not an older dlopen's failure
    return nullptr;
  }
  const int fd = ::memfd_create("dbkit-module", MFD_CLOEXEC);
  if (fd < 0) return ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);  // no private copies here
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::string modulePath(const std::string& path, ModuleKind kind) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_relative()) p = fs::path(engine::settings::workingDirectory()) / p;
  std::string full = p.lexically_normal().string();
  if (!endsWithModuleExtension(p.filename().string())) full += moduleExtension(kind);
  return full;
}

const ModuleDescriptor* loadModule(const std::string& fullPath, ModuleKind kind) {
  const std::string what = "The " + kindWord(kind) + " " + fullPath;
  std::error_code ec;
  if (fullPath.empty() || !fs::is_regular_file(fullPath, ec)) {
    engine::fail(engine::peModule, what + " does not exist");
    return nullptr;
  }
  struct stat st {};
  if (::stat(fullPath.c_str(), &st) != 0) {
    engine::fail(engine::peModule, what + " cannot be read");
    return nullptr;
  }
  const FileId id = fileId(st);
  LoadCrashGuard guard(what);  // through the module's first code: its load and entry point
  auto known = loaded().find(fullPath);
  void* handle = nullptr;
  if (known != loaded().end() && known->second.first == id) {
    handle = known->second.second;
  } else {
    std::ifstream in(fullPath, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
      engine::fail(engine::peModule, what + " cannot be read");
      return nullptr;
    }
    const std::optional<std::string> builtFor = builtForVersion(bytes);
    const std::string builtForMajorMinor = builtFor ? majorMinor(*builtFor) : "";
    if (builtFor && builtForMajorMinor != majorMinor(DBKIT_VERSION)) {
      const std::string was =
          builtForMajorMinor.empty() ? "an unreadable version of dbkit" : "dbkit " + *builtFor;
      engine::fail(engine::peModule, what + " was built for " + was +
                                         " and does not fit this run time, dbkit " DBKIT_VERSION
                                         ": rebuild it against dbkit " DBKIT_VERSION);
      return nullptr;
    }
    handle = openCopy(fullPath, bytes);
  }
  if (handle == nullptr) {
    const char* why = ::dlerror();
    engine::fail(engine::peModule,
                 what + " cannot be loaded: " + (why != nullptr ? why : "not a module"));
    return nullptr;
  }
  loaded()[fullPath] = {id, handle};
  using Entry = const ModuleDescriptor* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "dbkit_module"));
  const ModuleDescriptor* d = entry != nullptr ? entry() : nullptr;
  if (d == nullptr) {
    engine::fail(engine::peModule, what + " is not a module (it has no dbkit_module entry point)");
    return nullptr;
  }
  if (d->interfaceVersion != kModuleInterfaceVersion) {
    engine::fail(engine::peModule, what + " was built for run-time interface version " +
                                       std::to_string(d->interfaceVersion) + ", not " +
                                       std::to_string(kModuleInterfaceVersion));
    return nullptr;
  }
  const bool built = (kind == ModuleKind::Form && d->buildForm != nullptr) ||
                     (kind == ModuleKind::Library && d->buildLibrary != nullptr) ||
                     (kind == ModuleKind::Script && d->buildScript != nullptr);
  if (d->kind != kind || !built) {
    const int k = static_cast<int>(d->kind);
    const std::string is = (k >= 1 && k <= 3) ? kindWord(d->kind) : "module of unknown kind";
    engine::fail(engine::peModule, what + " is a " + is + ", not a " + kindWord(kind));
    return nullptr;
  }
  return d;
}

}  // namespace detail
}  // namespace rt
