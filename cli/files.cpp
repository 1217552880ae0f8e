/*
 * files.cpp - names, safe opening and metadata for vorp2.
 *
 * Every name is copied into a fixed buffer only after its length has been
 * checked.  Output files are created with O_CREAT|O_EXCL and mode 0600, so
 * nothing that exists is ever opened for writing, and a symbolic link
 * planted at the output name is never followed.  The owner is copied onto
 * the output before the permission bits, so a set-user-ID file never exists,
 * even briefly, owned by the wrong user.
 */
#include "files.h"

#include "failure.h"
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vorp2 {

namespace {
struct stat fileMetaInfo;
}  // namespace

[[noreturn]] void nameTooLong(const char *name) {
  std::fprintf(stderr,
               "vorp2: file name\n`%s'\n"
               "is suspiciously (more than %d chars) long.\n"
               "Try using a reasonable file name instead.  Sorry! :-)\n",
               name, MAX_NAME_LEN);
  setExit(1);
  std::exit(prog.exitValue);
}

void copyFileName(char *to, const char *from) {
  if (std::strlen(from) > static_cast<size_t>(MAX_NAME_LEN)) nameTooLong(from);
  std::strncpy(to, from, MAX_NAME_LEN);
  to[MAX_NAME_LEN] = '\0';
}

void appendSuffix(char *name, const char *suffix) {
  size_t len = std::strlen(name);
  size_t add = std::strlen(suffix);
  if (len + add >= static_cast<size_t>(NAME_BUFFER_LEN)) panic("name buffer overflow");
  std::memcpy(name + len, suffix, add + 1);
}

bool hasSuffix(const char *s, const char *suffix) {
  size_t ns = std::strlen(s);
  size_t nx = std::strlen(suffix);
  return ns >= nx && std::strcmp(s + ns - nx, suffix) == 0;
}

bool mapSuffix(char *name, const char *oldSuffix, const char *newSuffix) {
  if (!hasSuffix(name, oldSuffix)) return false;
  name[std::strlen(name) - std::strlen(oldSuffix)] = '\0';
  appendSuffix(name, newSuffix);
  return true;
}

/* True when the file may be read.  Asked without opening it: opening a FIFO
 * would block or disturb its writer, and opening a device may act on it. */
bool fileExists(const char *name) { return access(name, R_OK) == 0; }

/* True when anything, a dangling symbolic link included, has this name. */
bool nameTaken(const char *name) {
  struct stat statBuf;
  return lstat(name, &statBuf) == 0;
}

bool notAStandardFile(const char *name) {
  struct stat statBuf;
  return lstat(name, &statBuf) != 0 || !S_ISREG(statBuf.st_mode);
}

int countHardLinks(const char *name) {
  struct stat statBuf;
  if (lstat(name, &statBuf) != 0) return 0;
  return static_cast<int>(statBuf.st_nlink) - 1;
}

bool isDirectory(const char *name) {
  struct stat statBuf;
  return stat(name, &statBuf) == 0 && S_ISDIR(statBuf.st_mode);
}

namespace {
bool sameNode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool statOpen(FILE *f, struct stat *st) {
  int fd = fileno(f);
  return fd >= 0 && fstat(fd, st) == 0;
}
}  // namespace

bool isSameFile(const char *name, FILE *f) {
  struct stat byName, open;
  return stat(name, &byName) == 0 && statOpen(f, &open) && sameNode(byName, open);
}

bool writesToInput(FILE *in, FILE *out) {
  struct stat input, output;
  return statOpen(in, &input) && statOpen(out, &output) && S_ISREG(output.st_mode) &&
         sameNode(input, output);
}

/* Creates name exclusively with permissions 0600: fails if anything of that
 * name exists, a symbolic link included. */
FILE *fopen_output_safely(const char *name, const char *mode) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, S_IWUSR | S_IRUSR);
  if (fd == -1) return nullptr;
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    int savedErrno = errno;
    close(fd);
    unlink(name);
    errno = savedErrno;
  }
  return fp;
}

/* Opens an input file for reading.  With noFollow a symbolic link planted
 * after the checks is refused rather than followed. */
FILE *openInputFile(const char *name, bool noFollow) {
  int flags = O_RDONLY | O_NOCTTY;
  if (noFollow) flags |= O_NOFOLLOW;
  int fd = open(name, flags);
  if (fd == -1) return nullptr;
  FILE *fp = fdopen(fd, "rb");
  if (fp == nullptr) {
    int savedErrno = errno;
    close(fd);
    errno = savedErrno;
  }
  return fp;
}

/* Saves the status of the input actually opened, so that the attributes
 * copied are those of the data read. */
void saveInputFileMetaInfo(FILE *input) {
  int fd = fileno(input);
  if (fd < 0 || fstat(fd, &fileMetaInfo) != 0) ioError();
}

bool savedInputIsRegular() { return S_ISREG(fileMetaInfo.st_mode); }

void applySavedTimeInfoToOutputFile(const char *dstName) {
  struct timespec times[2];
  times[0].tv_sec = fileMetaInfo.st_atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = fileMetaInfo.st_mtime;
  times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, dstName, times, AT_SYMLINK_NOFOLLOW) != 0) ioError();
}

/* Giving a file away is not allowed to every user, so a failed ownership
 * change is not an error. */
void applySavedFileAttrToOutputFile(int fd) {
  if (fchown(fd, fileMetaInfo.st_uid, fileMetaInfo.st_gid) != 0) {
    /* not permitted: the output keeps the user's own owner and group */
  }
  if (fchmod(fd, fileMetaInfo.st_mode & 07777) != 0) ioError();
}

/* --synchronous: the folder entry of a finished output reaches the disk
 * (its data went with fsync before it was closed). */
void syncFolderOf(const char *name) {
  char folder[NAME_BUFFER_LEN];
  copyFileName(folder, name);
  char *slash = std::strrchr(folder, '/');
  if (slash == nullptr)
    copyFileName(folder, ".");
  else
    slash[slash == folder ? 1 : 0] = '\0';
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ioError();
  int ret = fsync(fd);
  int savedErrno = errno;
  close(fd);
  errno = savedErrno;
  if (ret != 0) ioError();
}

const char *errnoText() { return std::strerror(errno); }

}  // namespace vorp2
