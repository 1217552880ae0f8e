// common.h - pieces shared by the parts of the vo2 Python module: the
// module's error, the per-object lock, a growing output buffer and the
// checks of the arguments every interface takes.
//
// Every library call that can take long runs with the interpreter's lock
// released.  While it is released, another Python thread may call into the
// same object, so each object carries a lock of its own that is taken with
// the interpreter's lock released (taking it while holding the interpreter's
// lock could deadlock against a thread that waits for the interpreter).
#ifndef VO2_PYTHON_COMMON_H
#define VO2_PYTHON_COMMON_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <climits>
#include <cstddef>
#include <string>

#include "volib.h"

namespace vo2py {

// Largest piece handed to one engine call: the records count in unsigned int.
constexpr Py_ssize_t kMaxPiece = Py_ssize_t{1} << 30;

// Raises vo2.error for a failing library status; returns nullptr so that
// callers can write `return raise_status(rc);`.
PyObject *raise_status(int status);

// Level 1..9, else ValueError.
bool check_level(int level);

// A lock owned by one object, taken with the interpreter's lock released.
class ObjectLock {
 public:
  bool create() {
    lock_ = PyThread_allocate_lock();
    if (lock_ == nullptr) PyErr_NoMemory();
    return lock_ != nullptr;
  }
  void destroy() {
    if (lock_ != nullptr) PyThread_free_lock(lock_);
    lock_ = nullptr;
  }
  void acquire() {
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock_, WAIT_LOCK);
      Py_END_ALLOW_THREADS
    }
  }
  void release() { PyThread_release_lock(lock_); }

 private:
  PyThread_type_lock lock_ = nullptr;
};

class Held {
 public:
  explicit Held(ObjectLock &lock) : lock_(lock) { lock_.acquire(); }
  ~Held() { lock_.release(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  ObjectLock &lock_;
};

// A buffer protocol view released on every path.
class View {
 public:
  View() { view_.obj = nullptr; }
  ~View() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  View(const View &) = delete;
  View &operator=(const View &) = delete;
  // TypeError for objects that are not bytes-like (or not writable).
  bool get(PyObject *obj, bool writable) {
    return PyObject_GetBuffer(obj, &view_, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) == 0;
  }
  // Takes over a view filled in by argument parsing.
  void adopt(const Py_buffer &view) { view_ = view; }
  char *data() const { return static_cast<char *>(view_.buf); }
  Py_ssize_t size() const { return view_.len; }

 private:
  Py_buffer view_;
};

// Output collected into one bytes object that grows as the engine fills it.
// The engine writes straight into the object; finish() trims it.
class Output {
 public:
  ~Output() { Py_XDECREF(bytes_); }
  Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // Room for `initial` bytes, at most `limit` in all (limit < 0: no limit).
  bool start(Py_ssize_t initial, Py_ssize_t limit) {
    limit_ = limit;
    if (limit_ >= 0 && initial > limit_) initial = limit_;
    bytes_ = PyBytes_FromStringAndSize(nullptr, initial);
    return bytes_ != nullptr;
  }
  Py_ssize_t used() const { return used_; }
  bool full() const { return limit_ >= 0 && used_ >= limit_; }
  // The free room, grown first when none is left: false with MemoryError.
  bool reserve(char **room, Py_ssize_t *size) {
    Py_ssize_t have = PyBytes_GET_SIZE(bytes_);
    if (used_ == have) {
      Py_ssize_t grown = have < (Py_ssize_t{1} << 16) ? (Py_ssize_t{1} << 16) : have + have / 2;
      if (limit_ >= 0 && grown > limit_) grown = limit_;
      if (_PyBytes_Resize(&bytes_, grown) < 0) return false;
      have = grown;
    }
    *room = PyBytes_AS_STRING(bytes_) + used_;
    *size = have - used_;
    return true;
  }
  void commit(Py_ssize_t n) { used_ += n; }
  // Points the record's output fields at the free room.
  bool lend(vo_stream &strm) {
    char *room;
    Py_ssize_t size;
    if (!reserve(&room, &size)) return false;
    lent_ = size < kMaxPiece ? size : kMaxPiece;
    strm.next_out = room;
    strm.avail_out = static_cast<unsigned>(lent_);
    return true;
  }
  // Counts what the engine wrote into the lent room.
  void take(const vo_stream &strm) { commit(lent_ - static_cast<Py_ssize_t>(strm.avail_out)); }
  PyObject *finish() {
    if (_PyBytes_Resize(&bytes_, used_) < 0) return nullptr;
    PyObject *out = bytes_;
    bytes_ = nullptr;
    return out;
  }

 private:
  PyObject *bytes_ = nullptr;
  Py_ssize_t used_ = 0;
  Py_ssize_t lent_ = 0;
  Py_ssize_t limit_ = -1;
};

// What the two below return for a failure of Python's own (MemoryError).
constexpr int kPythonError = INT_MIN;

// Drives a compression engine over n bytes at data, into out; with finish
// the stream is ended.  Returns VO_OK, or with an exception set the
// library's failure status or kPythonError.
int compress_into(vo_stream &strm, const char *data, Py_ssize_t n, bool finish, Output &out);

// Drives a decompression engine over n bytes at data into out, until the
// stream ends, the input is used up or out is full.  *used: bytes consumed.
// Returns VO_STREAM_END, VO_OK (more input or room wanted), or with an
// exception set the library's failure status or kPythonError.
int decompress_into(vo_stream &strm, const char *data, Py_ssize_t n, Output &out,
                    Py_ssize_t *used);

// The other parts add their types to the module; false with an exception.
bool add_engine_types(PyObject *module);
bool add_handle_types(PyObject *module);

// Makes a type from its description and adds it to the module by name.
bool add_type(PyObject *module, PyType_Spec *desc, const char *name);

}  // namespace vo2py

#endif
