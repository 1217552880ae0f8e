// engines.cpp - vo2.Compressor and vo2.Decompressor, the streaming engines
// step by step, shaped like the standard library's incremental
// (de)compressors.
//
// The Decompressor keeps the input it could not use yet (when max_length
// bounded the output) in a buffer of its own, so that the caller may offer
// only new bytes next time; the bytes after the end of the stream become
// unused_data.  needs_input is false whenever a call with no new input could
// still give output: input is waiting, or the output bound was reached.
#include "common.h"

#include <structmember.h>

#include <cstring>

namespace vo2py {
namespace {

struct Compressor {
  PyObject_HEAD
  vo_stream strm;
  char ready;  // the engine is set up
  char flushed;
  int failed;  // a failure midway, which every later call repeats
  ObjectLock lock;
};

PyObject *compressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"level", nullptr};
  int level = 9;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:Compressor", const_cast<char **>(keywords),
                                   &level) ||
      !check_level(level))
    return nullptr;
  auto *self = reinterpret_cast<Compressor *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  if (!self->lock.create()) {
    Py_DECREF(self);
    return nullptr;
  }
  int rc = VO2_voCompressInit(&self->strm, level, 0, 0);
  if (rc != VO_OK) {
    Py_DECREF(self);
    return raise_status(rc);
  }
  self->ready = 1;
  return reinterpret_cast<PyObject *>(self);
}

void compressor_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<Compressor *>(obj);
  if (self->ready) VO2_voCompressEnd(&self->strm);
  self->lock.destroy();
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// compress(data) and flush() share this: feed data, and finish if asked.
PyObject *compressor_run(Compressor *self, const char *data, Py_ssize_t n, bool finish) {
  Held held(self->lock);
  if (self->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    return nullptr;
  }
  if (self->failed != 0) return raise_status(self->failed);
  Output out;
  if (!out.start(0, -1)) return nullptr;
  if (finish) self->flushed = 1;
  // Output lost to a failure leaves a broken stream: no use going on.
  int rc = compress_into(self->strm, data, n, finish, out);
  if (rc != VO_OK) {
    self->failed = rc == kPythonError ? VO_MEM_ERROR : rc;
    return nullptr;
  }
  if (finish) {  // the engine's memory goes now, not with the object
    VO2_voCompressEnd(&self->strm);
    self->ready = 0;
  }
  return out.finish();
}

PyObject *compressor_compress(PyObject *obj, PyObject *arg) {
  View data;
  if (!data.get(arg, false)) return nullptr;
  return compressor_run(reinterpret_cast<Compressor *>(obj), data.data(), data.size(), false);
}

PyObject *compressor_flush(PyObject *obj, PyObject *) {
  return compressor_run(reinterpret_cast<Compressor *>(obj), nullptr, 0, true);
}

PyMethodDef kCompressorMethods[] = {
    {"compress", compressor_compress, METH_O,
     "compress(data) -> bytes\n\n"
     "Takes more data to compress and returns the compressed bytes that are\n"
     "ready, often none: they come as blocks fill up."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush() -> bytes\n\n"
     "Ends the stream and returns the rest of it.  The compressor cannot be\n"
     "used afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kCompressorSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(compressor_dealloc)},
    {Py_tp_methods, kCompressorMethods},
    {Py_tp_doc, const_cast<char *>(
                    "Compressor(level=9)\n\n"
                    "Compresses data step by step into one stream: call compress() with\n"
                    "each piece and flush() at the end, and join what they return.")},
    {0, nullptr},
};

PyType_Spec kCompressorType = {"vo2.Compressor", sizeof(Compressor), 0, Py_TPFLAGS_DEFAULT,
                               kCompressorSlots};

struct Decompressor {
  PyObject_HEAD
  vo_stream strm;
  char ready;
  char eof;
  char needs_input;
  int failed;            // the status of a failure, which every later call repeats
  PyObject *unused_data;  // bytes
  char *pending;         // input offered but not used yet (PyMem)
  Py_ssize_t pending_size;
  ObjectLock lock;
};

PyObject *decompressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Decompressor", const_cast<char **>(keywords)))
    return nullptr;
  auto *self = reinterpret_cast<Decompressor *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->needs_input = 1;
  self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
  if (self->unused_data == nullptr || !self->lock.create()) {
    Py_DECREF(self);
    return nullptr;
  }
  int rc = VO2_voDecompressInit(&self->strm, 0, 0);
  if (rc != VO_OK) {
    Py_DECREF(self);
    return raise_status(rc);
  }
  self->ready = 1;
  return reinterpret_cast<PyObject *>(self);
}

void decompressor_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<Decompressor *>(obj);
  if (self->ready) VO2_voDecompressEnd(&self->strm);
  PyMem_Free(self->pending);
  Py_XDECREF(self->unused_data);
  self->lock.destroy();
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// Keeps n bytes at p as the pending input (p may point into the old one).
bool keep_pending(Decompressor *self, const char *p, Py_ssize_t n) {
  if (n == 0) {
    PyMem_Free(self->pending);
    self->pending = nullptr;
    self->pending_size = 0;
    return true;
  }
  char *copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(n)));
  if (copy == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  std::memcpy(copy, p, static_cast<size_t>(n));
  PyMem_Free(self->pending);
  self->pending = copy;
  self->pending_size = n;
  return true;
}

PyObject *decompressor_decompress(PyObject *obj, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "max_length", nullptr};
  auto *self = reinterpret_cast<Decompressor *>(obj);
  Py_buffer arg;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char **>(keywords),
                                   &arg, &max_length))
    return nullptr;
  View data;
  data.adopt(arg);
  Held held(self->lock);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    return nullptr;
  }
  if (self->failed != 0) return raise_status(self->failed);
  // The input: the pending bytes followed by the new ones, or the new ones
  // alone when nothing is pending.
  const char *in = data.data();
  Py_ssize_t n = data.size();
  if (self->pending_size > 0) {
    if (n > PY_SSIZE_T_MAX - self->pending_size) return PyErr_NoMemory();
    auto *joined = static_cast<char *>(
        PyMem_Realloc(self->pending, static_cast<size_t>(self->pending_size + n)));
    if (joined == nullptr) return PyErr_NoMemory();
    std::memcpy(joined + self->pending_size, data.data(), static_cast<size_t>(n));
    self->pending = joined;
    self->pending_size += n;
    in = joined;
    n = self->pending_size;
  }
  Output out;
  Py_ssize_t initial = max_length >= 0 && max_length < (1 << 16) ? max_length : (1 << 16);
  if (!out.start(initial, max_length < 0 ? -1 : max_length)) return nullptr;
  Py_ssize_t used = 0;
  int rc = decompress_into(self->strm, in, n, out, &used);
  if (rc < 0) {
    // Output taken from the engine was lost with a failure of Python's own.
    self->failed = rc == kPythonError ? VO_MEM_ERROR : rc;
    return nullptr;
  }
  const char *rest = in + used;
  Py_ssize_t left = n - used;
  if (rc == VO_STREAM_END) {
    VO2_voDecompressEnd(&self->strm);  // its memory goes now, not with the object
    self->ready = 0;
    self->eof = 1;
    self->needs_input = 0;
    PyObject *tail = PyBytes_FromStringAndSize(rest, left);
    if (tail == nullptr) return nullptr;
    Py_SETREF(self->unused_data, tail);
    left = 0;
  } else {
    self->needs_input = left == 0 && !out.full();
  }
  if (!keep_pending(self, rest, left)) return nullptr;
  return out.finish();
}

PyMethodDef kDecompressorMethods[] = {
    {"decompress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\n"
     "Decompresses data and returns the plain bytes ready, at most max_length\n"
     "of them when max_length is not negative.  Input that could not be used\n"
     "yet is kept; call again with b\"\" (or more data) while needs_input is\n"
     "false.  Bytes after the end of the stream go to unused_data.  Raises\n"
     "vo2.error for damaged data and EOFError after the end."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kDecompressorMembers[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY,
     "True once the end of the stream has been reached."},
    {"needs_input", T_BOOL, offsetof(Decompressor, needs_input), READONLY,
     "False while the next call can give output without new input."},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unused_data), READONLY,
     "The bytes found after the end of the stream."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kDecompressorSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(decompressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decompressor_dealloc)},
    {Py_tp_methods, kDecompressorMethods},
    {Py_tp_members, kDecompressorMembers},
    {Py_tp_doc, const_cast<char *>(
                    "Decompressor()\n\n"
                    "Decompresses one stream step by step.  For data holding several\n"
                    "streams, start a new Decompressor on unused_data.")},
    {0, nullptr},
};

PyType_Spec kDecompressorType = {"vo2.Decompressor", sizeof(Decompressor), 0, Py_TPFLAGS_DEFAULT,
                                 kDecompressorSlots};

}  // namespace

bool add_engine_types(PyObject *module) {
  return add_type(module, &kCompressorType, "Compressor") &&
         add_type(module, &kDecompressorType, "Decompressor");
}

}  // namespace vo2py
