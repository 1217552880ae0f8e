// module.cpp - the vo2 module itself: its error type, the one-shot calls
// compress() and decompress(), and the import, which also runs the module's
// Python part (the File class and open(), kept in file.py and compiled into
// the module as text).
//
// Both one-shot calls drive the streaming engines over the caller's whole
// buffer, so there is no limit of 4 GiB and decompress() can go on with the
// next stream where one ends.
#include "common.h"

#include "file_py.h"  // generated: kFilePySource, the text of file.py

namespace vo2py {
namespace {

// Holds its own reference next to the module's "error" attribute. PyInit_vo2 must set it before
// raise_status can build an exception from it.
PyObject *g_error = nullptr;  // vo2.error

struct StatusText {
  int code;
  const char *name;
  const char *text;
};

// raise_status searches this table by code. A code that has no row is reported as "UNKNOWN:
// unknown status".
constexpr StatusText kStatusTexts[] = {
    {VO_SEQUENCE_ERROR, "SEQUENCE_ERROR", "call out of sequence"},
    {VO_PARAM_ERROR, "PARAM_ERROR", "bad argument"},
    {VO_MEM_ERROR, "MEM_ERROR", "out of memory"},
    {VO_DATA_ERROR, "DATA_ERROR", "compressed data are damaged"},
    {VO_DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC", "data do not begin with a compressed stream"},
    {VO_IO_ERROR, "IO_ERROR", "the file reported an error"},
    {VO_UNEXPECTED_EOF, "UNEXPECTED_EOF", "compressed data end inside a stream"},
    {VO_OUTBUFF_FULL, "OUTBUFF_FULL", "output buffer full"},
    {VO_CONFIG_ERROR, "CONFIG_ERROR", "library built wrongly for this machine"},
};

PyObject *compress(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "level", nullptr};
  Py_buffer data;
  int level = 9;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|i:compress", const_cast<char **>(keywords),
                                   &data, &level))
    return nullptr;
  View view;  // releases data on every path
  view.adopt(data);
  if (!check_level(level)) return nullptr;
  Py_ssize_t n = view.size();
  // For 1,000,000 input bytes the first size asked for is 1,000,000 + 10,000 + 600 = 1,010,600.
  Output out;
  // Room for the largest output a stream of this size can take.
  if (!out.start(n + n / 100 + 600, -1)) return nullptr;
  vo_stream strm{};
  int rc = VO2_voCompressInit(&strm, level, 0, 0);
  if (rc != VO_OK) return raise_status(rc);
  rc = compress_into(strm, view.data(), n, true, out);
  // The engine is ended before rc is looked at, so a failed run frees it too. By then
  // compress_into has already set the exception.
  VO2_voCompressEnd(&strm);
  return rc == VO_OK ? out.finish() : nullptr;
}

PyObject *decompress(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", nullptr};
  Py_buffer data;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:decompress", const_cast<char **>(keywords),
                                   &data))
    return nullptr;
  View view;
  view.adopt(data);
  const char *p = view.data();
  Py_ssize_t left = view.size();
  Output out;
  // The first output size is four times the input but at least 65536: 10,000 bytes give 65536,
  // 100,000 give 400,000. The bound on left keeps the multiplication from overflowing.
  Py_ssize_t guess = left < PY_SSIZE_T_MAX / 8 ? left * 4 : left;
  if (!out.start(guess < (1 << 16) ? (1 << 16) : guess, -1)) return nullptr;
  // One engine per stream, until the input is used up.  Bytes after a stream
  // that do not begin another one fail the next engine's first step.
  while (left > 0) {
    vo_stream strm{};
    int rc = VO2_voDecompressInit(&strm, 0, 0);
    if (rc != VO_OK) return raise_status(rc);
    Py_ssize_t used = 0;
    // used comes back as the length of this stream alone. With streams of 40 and 60 bytes, the
    // first turn leaves p at offset 40 and left at 60, and a new engine starts there. Empty input
    // never enters the loop and runs no engine.
    rc = decompress_into(strm, p, left, out, &used);
    VO2_voDecompressEnd(&strm);
    if (rc < 0) return nullptr;
    // A result that is neither negative nor VO_STREAM_END means the input ran out inside a stream.
    // No exception is set yet in that case, unlike for a negative rc.
    if (rc != VO_STREAM_END) return raise_status(VO_UNEXPECTED_EOF);
    p += used;
    left -= used;
  }
  return out.finish();
}

// Both functions take a third argument, kwargs, so they are cast to PyCFunction by way of a plain
// function pointer. METH_KEYWORDS makes the interpreter call them with all three.
PyMethodDef kFunctions[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, level=9) -> bytes\n\n"
     "Compresses a bytes-like object into one complete stream.  level 1..9\n"
     "sets the block size, 100000 x level bytes (9 compresses best)."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data) -> bytes\n\n"
     "Decompresses every stream in data, stored back to back, and returns\n"
     "their contents joined.  Raises vo2.error when the data are damaged, end\n"
     "inside a stream, or go on with bytes that are not a stream."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, here g_error, and cannot
// be set up separately for each sub-interpreter.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "vo2",
    "Compression and decompression in the vo2 block-sorting format.\n\n"
    "compress()/decompress() work on whole buffers, Compressor/Decompressor\n"
    "step by step, and open()/File read and write compressed files.  Damaged\n"
    "data raise vo2.error, a subclass of OSError.",
    -1,
    kFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Runs file.py in the module's namespace: it defines File and open().
bool run_python_part(PyObject *module) {
  PyObject *code = Py_CompileString(kFilePySource, "vo2/file.py", Py_file_input);
  if (code == nullptr) return false;
  // One dictionary serves as globals and locals, so what file.py defines at top level becomes a
  // module attribute, and its code sees the names added earlier.
  PyObject *result = PyEval_EvalCode(code, PyModule_GetDict(module), PyModule_GetDict(module));
  Py_DECREF(code);
  // After this the pointer is only compared with null, never followed.
  Py_XDECREF(result);
  return result != nullptr;
}

}  // namespace

// Needs the interpreter's lock. Returns nullptr on every path, so a caller can return its result
// directly. VO_DATA_ERROR, for example, gives the message "DATA_ERROR: compressed data are
// damaged".
PyObject *raise_status(int status) {
  if (status == VO_MEM_ERROR) return PyErr_NoMemory();
  const char *name = "UNKNOWN";
  const char *text = "unknown status";
  for (const StatusText &s : kStatusTexts) {
    if (s.code == status) {
      name = s.name;
      text = s.text;
    }
  }
  // The instance is built by hand, not by PyErr_SetString, so that the status attribute can be
  // attached before it is raised. If a step on the way fails, that step's own exception stays set
  // instead.
  PyObject *exc = PyObject_CallFunction(g_error, "s", (std::string(name) + ": " + text).c_str());
  if (exc == nullptr) return nullptr;
  PyObject *code = PyLong_FromLong(status);
  if (code != nullptr && PyObject_SetAttrString(exc, "status", code) == 0)
    PyErr_SetObject(g_error, exc);
  Py_XDECREF(code);
  Py_DECREF(exc);
  return nullptr;
}

bool check_level(int level) {
  if (level >= 1 && level <= 9) return true;
  PyErr_Format(PyExc_ValueError, "level must be from 1 to 9, not %d", level);
  return false;
}

// PyModule_AddObject takes over the reference only when it succeeds, so it is dropped here only on
// failure.
bool add_type(PyObject *module, PyType_Spec *desc, const char *name) {
  PyObject *type = PyType_FromModuleAndSpec(module, desc, nullptr);
  if (type == nullptr) return false;
  int rc = PyModule_AddObject(module, name, type);
  if (rc < 0) Py_DECREF(type);
  return rc == 0;
}

// Feeds data in pieces of at most kMaxPiece, since avail_in is narrower than Py_ssize_t. VO_OK
// means all input was taken and, with finish, the stream was ended. On any other result an
// exception is set.
int compress_into(vo_stream &strm, const char *data, Py_ssize_t n, bool finish, Output &out) {
  for (;;) {
    Py_ssize_t piece = n < kMaxPiece ? n : kMaxPiece;
    // VO_FINISH is used only once the piece holds all that is left. With kMaxPiece + 10 bytes,
    // VO_RUN goes first and the last 10 bytes go with VO_FINISH. Empty input with finish set still
    // gets a VO_FINISH call, which writes a complete empty stream.
    int action = finish && piece == n ? VO_FINISH : VO_RUN;
    if (action == VO_RUN && piece == 0) return VO_OK;
    strm.next_in = const_cast<char *>(data);
    strm.avail_in = static_cast<unsigned>(piece);
    if (!out.lend(strm)) return kPythonError;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = VO2_voCompress(&strm, action);
    Py_END_ALLOW_THREADS
    out.take(strm);
    // The engine may stop early when the output room is used up. With a piece of 1000 and avail_in
    // left at 300, data moves on by 700 and the rest is offered again with new room.
    Py_ssize_t used = piece - static_cast<Py_ssize_t>(strm.avail_in);
    data += used;
    n -= used;
    if (rc < 0) {
      // Raising touches Python objects, so it has to wait until the lock is held again.
      raise_status(rc);
      return rc;
    }
    if (rc == VO_STREAM_END) return VO_OK;
  }
}

// Returns VO_STREAM_END at the end of a stream, VO_OK when out is full or the input is used up, or
// a failure with the exception set. When the input is gone but the output room was filled exactly,
// the loop goes on, as the engine may still hold output.
int decompress_into(vo_stream &strm, const char *data, Py_ssize_t n, Output &out,
                    Py_ssize_t *used) {
  *used = 0;
  for (;;) {
    if (out.full()) return VO_OK;
    Py_ssize_t piece = n < kMaxPiece ? n : kMaxPiece;
    strm.next_in = const_cast<char *>(data);
    strm.avail_in = static_cast<unsigned>(piece);
    if (!out.lend(strm)) return kPythonError;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = VO2_voDecompress(&strm);
    Py_END_ALLOW_THREADS
    out.take(strm);
    Py_ssize_t step = piece - static_cast<Py_ssize_t>(strm.avail_in);
    data += step;
    n -= step;
    *used += step;
    if (rc < 0) {
      raise_status(rc);
      return rc;
    }
    // Bytes behind the stream's end stay in avail_in and so are not counted in *used.
    if (rc == VO_STREAM_END) return rc;
    // The engine stopped with room left: it needs input, and there is none.
    if (n == 0 && strm.avail_out > 0) return VO_OK;
  }
}

}  // namespace vo2py

PyMODINIT_FUNC PyInit_vo2(void) {
  using namespace vo2py;
  PyObject *module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  // The order matters: the error type comes first because raise_status depends on it, and file.py
  // runs last, when the types and constants are in the module. The first failing step stops the
  // chain and its exception becomes the import's.
  g_error = PyErr_NewExceptionWithDoc(
      "vo2.error",
      "Raised for damaged, truncated or foreign compressed data and other\n"
      "failures the library reports.  status is the library's status code;\n"
      "the message begins with its name, such as DATA_ERROR.",
      PyExc_OSError, nullptr);
  if (g_error == nullptr || PyModule_AddObjectRef(module, "error", g_error) < 0 ||
      PyModule_AddStringConstant(module, "library_version", VO2_volibVersion()) < 0 ||
      !add_engine_types(module) || !add_handle_types(module) || !run_python_part(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
