// handles.cpp - vo2._Reader and vo2._Writer, the library's FILE handles over
// a Python file object; File (file.py) is built on them.
//
// The handles read and write a FILE, so each object opens a FILE whose
// reads and writes call the Python object's read() and write() (a stdio
// cookie).  The library runs with the interpreter's lock released, and the
// cookie takes it back for each call into Python.  Only the caller's thread
// ever touches the FILE, also with the parallel handles, whose workers never
// do.  A Python exception raised inside the cookie is kept and raised in
// place of the library's IO_ERROR that follows it.
//
// The reader goes through every stream stored back to back, handing the
// bytes read after one stream to the handle of the next.  Bytes after the
// last stream that do not begin another one end the data, as with vorp2 and
// the standard library's file objects; an empty file holds no data.
#include <stdio_ext.h>
#include <sys/types.h>

#include <cstring>

#include "common.h"

namespace vo2py {
namespace {

// A FILE over a Python file object, and the exception raised inside it.
struct Bridge {
  PyObject *fp;
  FILE *file;
  PyObject *exc_type, *exc_value, *exc_tb;
};

// In the cookie calls the interpreter's lock is taken back for the call.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil &) = delete;
  Gil &operator=(const Gil &) = delete;

 private:
  PyGILState_STATE state_;
};

void keep_exception(Bridge *b) {
  if (b->exc_type == nullptr) {
    PyErr_Fetch(&b->exc_type, &b->exc_value, &b->exc_tb);
  } else {
    PyErr_Clear();
  }
}

ssize_t bridge_read(void *cookie, char *buf, size_t size) {
  auto *b = static_cast<Bridge *>(cookie);
  Gil gil;
  if (b->exc_type != nullptr) return -1;
  PyObject *data = PyObject_CallMethod(b->fp, "read", "n", static_cast<Py_ssize_t>(size));
  if (data == nullptr) {
    keep_exception(b);
    return -1;
  }
  ssize_t n = -1;
  View view;
  if (data == Py_None) {
    PyErr_SetString(PyExc_OSError, "the file object has no data ready (non-blocking?)");
  } else if (view.get(data, false)) {
    if (static_cast<size_t>(view.size()) > size) {
      PyErr_SetString(PyExc_ValueError, "read() returned more bytes than asked for");
    } else {
      std::memcpy(buf, view.data(), static_cast<size_t>(view.size()));
      n = view.size();
    }
  }
  Py_DECREF(data);
  if (n < 0) keep_exception(b);
  return n;
}

ssize_t bridge_write(void *cookie, const char *buf, size_t size) {
  auto *b = static_cast<Bridge *>(cookie);
  Gil gil;
  if (b->exc_type != nullptr) return -1;
  size_t done = 0;
  while (done < size) {
    PyObject *result =
        PyObject_CallMethod(b->fp, "write", "y#", buf + done, static_cast<Py_ssize_t>(size - done));
    if (result == nullptr) {
      keep_exception(b);
      return -1;
    }
    // Raw files may take part of it; None from a file object that does not
    // count means all of it.
    Py_ssize_t n = result == Py_None ? static_cast<Py_ssize_t>(size - done)
                                     : PyLong_AsSsize_t(result);
    Py_DECREF(result);
    if (n < 0 || static_cast<size_t>(n) > size - done) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "write() of the file object failed");
      keep_exception(b);
      return -1;
    }
    if (n == 0) {
      PyErr_SetString(PyExc_OSError, "write() of the file object took no bytes");
      keep_exception(b);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

int bridge_close(void *) { return 0; }  // the file object is closed by its owner

bool bridge_open(Bridge *b, PyObject *fp, const char *mode) {
  cookie_io_functions_t calls{};
  calls.read = bridge_read;
  calls.write = bridge_write;
  calls.close = bridge_close;
  b->file = fopencookie(b, mode, calls);
  if (b->file == nullptr) {
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  setvbuf(b->file, nullptr, _IOFBF, 1 << 16);
  Py_INCREF(fp);
  b->fp = fp;
  return true;
}

// Closes the FILE, dropping whatever it still buffers when discard is set.
void bridge_close_file(Bridge *b, bool discard) {
  if (b->file == nullptr) return;
  if (discard) __fpurge(b->file);
  fclose(b->file);
  b->file = nullptr;
}

void bridge_free(Bridge *b) {
  Py_CLEAR(b->fp);
  Py_CLEAR(b->exc_type);
  Py_CLEAR(b->exc_value);
  Py_CLEAR(b->exc_tb);
}

// Raises the kept exception if there is one, else vo2.error for status.
PyObject *bridge_raise(Bridge *b, int status) {
  if (b->exc_type != nullptr) {
    PyErr_Restore(b->exc_type, b->exc_value, b->exc_tb);
    b->exc_type = b->exc_value = b->exc_tb = nullptr;
    return nullptr;
  }
  return raise_status(status);
}

bool parse_threads(int threads) {
  if (threads >= 0) return true;
  PyErr_Format(PyExc_ValueError, "threads must be 0 (one per processor) or more, not %d", threads);
  return false;
}

PyObject *closed_error() {
  PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reader

struct Reader {
  PyObject_HEAD
  Bridge bridge;
  VOFILE *handle;  // of the stream being read, or null between streams
  int threads;
  int failed;      // a failure, repeated by every later read
  char at_end;     // every stream has been read
  char closed;
  int streams;     // streams read to their end
  long long pos;   // plain bytes delivered
  int n_unused;
  char unused[VO_MAX_UNUSED];  // compressed bytes read after the last stream ended
  ObjectLock lock;
};

PyObject *reader_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"fileobj", "threads", nullptr};
  PyObject *fp;
  int threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i:_Reader", const_cast<char **>(keywords), &fp,
                                   &threads) ||
      !parse_threads(threads))
    return nullptr;
  auto *self = reinterpret_cast<Reader *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->threads = threads;
  if (!self->lock.create() || !bridge_open(&self->bridge, fp, "rb")) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(self);
}

void reader_release(Reader *self) {
  if (self->handle != nullptr) VO2_voReadClose(nullptr, self->handle);
  self->handle = nullptr;
  bridge_close_file(&self->bridge, true);
}

void reader_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<Reader *>(obj);
  reader_release(self);
  bridge_free(&self->bridge);
  self->lock.destroy();
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Reads up to n plain bytes into p, across streams; runs without the
// interpreter's lock.  Returns the count; *status is VO_OK or a failure.
Py_ssize_t reader_fill(Reader *self, char *p, Py_ssize_t n, int *status) {
  Py_ssize_t got = 0;
  *status = VO_OK;
  FILE *f = self->bridge.file;
  while (got < n && !self->at_end) {
    int err = VO_OK;
    if (self->handle == nullptr) {
      // The next stream starts with the bytes kept from the last one, or
      // with the file's next byte; none at all ends the data.
      if (self->n_unused == 0) {
        int c = getc(f);
        if (c == EOF) {
          if (ferror(f)) *status = VO_IO_ERROR;
          self->at_end = 1;
          break;
        }
        ungetc(c, f);
      }
      self->handle = self->threads == 1
                         ? VO2_voReadOpen(&err, f, 0, 0, self->unused, self->n_unused)
                         : VO2_voReadOpenMT(&err, f, 0, 0, self->unused, self->n_unused,
                                            self->threads);
      self->n_unused = 0;
      if (self->handle == nullptr) {
        *status = err;
        break;
      }
    }
    Py_ssize_t want = n - got < INT_MAX ? n - got : INT_MAX;
    int k = VO2_voRead(&err, self->handle, p + got, static_cast<int>(want));
    if (err == VO_OK || err == VO_STREAM_END) got += k;
    if (err == VO_OK) continue;
    if (err == VO_STREAM_END) {
      void *tail;
      int n_tail;
      VO2_voReadGetUnused(&err, self->handle, &tail, &n_tail);
      if (err == VO_OK) {
        std::memcpy(self->unused, tail, static_cast<size_t>(n_tail));
        self->n_unused = n_tail;
      }
      VO2_voReadClose(nullptr, self->handle);
      self->handle = nullptr;
      self->streams++;
      if (err == VO_OK) continue;
    }
    VO2_voReadClose(nullptr, self->handle);
    self->handle = nullptr;
    // What follows the last stream is not a stream: the data end there.
    if (err == VO_DATA_ERROR_MAGIC && self->streams > 0) {
      self->at_end = 1;
      break;
    }
    *status = err;
    break;
  }
  return got;
}

// Checks for use after close and after a failure; true when reading may go on.
bool reader_usable(Reader *self) {
  if (self->closed) {
    closed_error();
    return false;
  }
  if (self->failed != 0) {
    bridge_raise(&self->bridge, self->failed);
    return false;
  }
  return true;
}

// After a fill: a failure with no bytes is raised now, one after some bytes
// at the next call.
bool reader_settle(Reader *self, Py_ssize_t got, int status) {
  self->pos += got;
  if (status == VO_OK) return true;
  self->failed = status;
  if (got > 0) return true;
  bridge_raise(&self->bridge, status);
  return false;
}

PyObject *reader_readinto(PyObject *obj, PyObject *arg) {
  auto *self = reinterpret_cast<Reader *>(obj);
  View view;
  if (!view.get(arg, true)) return nullptr;
  Held held(self->lock);
  if (!reader_usable(self)) return nullptr;
  Py_ssize_t got;
  int status;
  Py_BEGIN_ALLOW_THREADS
  got = reader_fill(self, view.data(), view.size(), &status);
  Py_END_ALLOW_THREADS
  if (!reader_settle(self, got, status)) return nullptr;
  return PyLong_FromSsize_t(got);
}

PyObject *reader_readall(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<Reader *>(obj);
  Held held(self->lock);
  if (!reader_usable(self)) return nullptr;
  Output out;
  if (!out.start(1 << 20, -1)) return nullptr;
  while (!self->at_end) {
    char *room;
    Py_ssize_t size;
    if (!out.reserve(&room, &size)) return nullptr;
    Py_ssize_t got;
    int status;
    Py_BEGIN_ALLOW_THREADS
    got = reader_fill(self, room, size, &status);
    Py_END_ALLOW_THREADS
    out.commit(got);
    self->pos += got;
    if (status != VO_OK) {
      self->failed = status;
      return bridge_raise(&self->bridge, status);
    }
  }
  return out.finish();
}

PyObject *reader_close(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<Reader *>(obj);
  Held held(self->lock);
  reader_release(self);
  self->closed = 1;
  Py_RETURN_NONE;
}

PyObject *reader_tell(PyObject *obj, PyObject *) {
  return PyLong_FromLongLong(reinterpret_cast<Reader *>(obj)->pos);
}

PyObject *yes(PyObject *, PyObject *) { Py_RETURN_TRUE; }
PyObject *no(PyObject *, PyObject *) { Py_RETURN_FALSE; }
PyObject *nothing(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyObject *reader_closed(PyObject *obj, void *) {
  return PyBool_FromLong(reinterpret_cast<Reader *>(obj)->closed);
}

PyMethodDef kReaderMethods[] = {
    {"readinto", reader_readinto, METH_O, "Reads plain bytes into a writable buffer."},
    {"readall", reader_readall, METH_NOARGS, "Reads every remaining plain byte."},
    {"close", reader_close, METH_NOARGS, "Releases the handle (the file object stays open)."},
    {"tell", reader_tell, METH_NOARGS, "The count of plain bytes read."},
    {"readable", yes, METH_NOARGS, nullptr},
    {"writable", no, METH_NOARGS, nullptr},
    {"seekable", no, METH_NOARGS, nullptr},
    {"flush", nothing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kReaderGetSet[] = {
    {"closed", reader_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kReaderSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(reader_dealloc)},
    {Py_tp_methods, kReaderMethods},
    {Py_tp_getset, kReaderGetSet},
    {Py_tp_doc, const_cast<char *>("_Reader(fileobj, threads=1): raw reader under vo2.File.")},
    {0, nullptr},
};

PyType_Spec kReaderType = {"vo2._Reader", sizeof(Reader), 0, Py_TPFLAGS_DEFAULT, kReaderSlots};

// ---------------------------------------------------------------------------
// Writer

struct Writer {
  PyObject_HEAD
  Bridge bridge;
  VOFILE *handle;
  int failed;
  char closed;
  long long pos;  // plain bytes taken
  ObjectLock lock;
};

PyObject *writer_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"fileobj", "level", "threads", nullptr};
  PyObject *fp;
  int level = 9, threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ii:_Writer", const_cast<char **>(keywords),
                                   &fp, &level, &threads) ||
      !check_level(level) || !parse_threads(threads))
    return nullptr;
  auto *self = reinterpret_cast<Writer *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  if (!self->lock.create() || !bridge_open(&self->bridge, fp, "wb")) {
    Py_DECREF(self);
    return nullptr;
  }
  int err = VO_OK;
  FILE *f = self->bridge.file;
  self->handle = threads == 1 ? VO2_voWriteOpen(&err, f, level, 0, 0)
                              : VO2_voWriteOpenMT(&err, f, level, 0, 0, threads);
  if (self->handle == nullptr) {
    Py_DECREF(self);
    return raise_status(err);
  }
  return reinterpret_cast<PyObject *>(self);
}

void writer_abandon(Writer *self) {
  if (self->handle != nullptr) VO2_voWriteClose64(nullptr, self->handle, 1, nullptr, nullptr,
                                                  nullptr, nullptr);
  self->handle = nullptr;
  bridge_close_file(&self->bridge, true);
}

void writer_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<Writer *>(obj);
  writer_abandon(self);
  bridge_free(&self->bridge);
  self->lock.destroy();
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject *writer_write(PyObject *obj, PyObject *arg) {
  auto *self = reinterpret_cast<Writer *>(obj);
  View view;
  if (!view.get(arg, false)) return nullptr;
  Held held(self->lock);
  if (self->closed) return closed_error();
  if (self->failed != 0) return bridge_raise(&self->bridge, self->failed);
  const char *p = view.data();
  Py_ssize_t left = view.size();
  int err = VO_OK;
  Py_BEGIN_ALLOW_THREADS
  while (left > 0 && err == VO_OK) {
    int piece = left < kMaxPiece ? static_cast<int>(left) : static_cast<int>(kMaxPiece);
    VO2_voWrite(&err, self->handle, const_cast<char *>(p), piece);
    if (err == VO_OK) {
      p += piece;
      left -= piece;
    }
  }
  Py_END_ALLOW_THREADS
  self->pos += view.size() - left;
  if (err != VO_OK) {
    self->failed = err;
    return bridge_raise(&self->bridge, err);
  }
  return PyLong_FromSsize_t(view.size());
}

// Finishes the stream and flushes it into the file object.  After a failed
// write the stream is abandoned instead: the failure has been raised.
PyObject *writer_close(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<Writer *>(obj);
  Held held(self->lock);
  if (self->closed) Py_RETURN_NONE;
  self->closed = 1;
  int err = VO_OK;
  if (self->failed == 0) {
    Py_BEGIN_ALLOW_THREADS
    VO2_voWriteClose64(&err, self->handle, 0, nullptr, nullptr, nullptr, nullptr);
    if (err == VO_OK) {
      self->handle = nullptr;
      if (fflush(self->bridge.file) != 0) err = VO_IO_ERROR;
    }
    Py_END_ALLOW_THREADS
  }
  writer_abandon(self);
  if (err != VO_OK) return bridge_raise(&self->bridge, err);
  Py_RETURN_NONE;
}

PyObject *writer_tell(PyObject *obj, PyObject *) {
  return PyLong_FromLongLong(reinterpret_cast<Writer *>(obj)->pos);
}

PyObject *writer_closed(PyObject *obj, void *) {
  return PyBool_FromLong(reinterpret_cast<Writer *>(obj)->closed);
}

PyMethodDef kWriterMethods[] = {
    {"write", writer_write, METH_O, "Compresses a bytes-like object into the stream."},
    {"close", writer_close, METH_NOARGS, "Ends the stream (the file object stays open)."},
    {"tell", writer_tell, METH_NOARGS, "The count of plain bytes written."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWriterGetSet[] = {
    {"closed", writer_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kWriterSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(writer_dealloc)},
    {Py_tp_methods, kWriterMethods},
    {Py_tp_getset, kWriterGetSet},
    {Py_tp_doc,
     const_cast<char *>("_Writer(fileobj, level=9, threads=1): raw writer under vo2.File.")},
    {0, nullptr},
};

PyType_Spec kWriterType = {"vo2._Writer", sizeof(Writer), 0, Py_TPFLAGS_DEFAULT, kWriterSlots};

}  // namespace

bool add_handle_types(PyObject *module) {
  return add_type(module, &kReaderType, "_Reader") && add_type(module, &kWriterType, "_Writer");
}

}  // namespace vo2py
