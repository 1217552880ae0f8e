# The file object of the vo2 module, File, and open().  This text is compiled
# into the module and runs in its namespace at import, beside the raw reader
# and writer _Reader and _Writer that drive the library's FILE handles.
#
# Reading goes through an io.BufferedReader over a _Reader, which gives
# read, read1, readinto, readline and peek their usual behaviour.  Seeking
# is emulated, as in the standard library's compressed files: forwards by
# reading and discarding, backwards by starting again at the beginning of
# the compressed data.  Writing goes straight to the _Writer: the library
# gathers whole blocks itself.

import builtins as _builtins
import io as _io
import operator as _operator
import os as _os

_MODE_CLOSED, _MODE_READ, _MODE_WRITE = 0, 1, 2
_BUFFER_SIZE = 128 * 1024
_FILE_MODES = {"": "rb", "r": "rb", "rb": "rb", "w": "wb", "wb": "wb",
               "x": "xb", "xb": "xb", "a": "ab", "ab": "ab"}


def _check_settings(level, threads):
    for name, value in (("level", level), ("threads", threads)):
        if not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not 1 <= level <= 9:
        raise ValueError("level must be from 1 to 9, not %d" % level)
    if threads < 0:
        raise ValueError("threads must be 0 (one per processor) or more, not %d" % threads)


class File(_io.BufferedIOBase):
    """A compressed file, read or written like an ordinary binary file.

    File(file, mode="r", *, level=9, threads=1)

    file is a path (str, bytes or os.PathLike) or a binary file object.
    mode is "r" to read, "w" to write (truncating), "x" to create a new
    file, or "a" to append a new stream; each may end in "b".  Reading gives
    the contents of every stream stored back to back; bytes after the last
    stream that do not begin another are ignored.  level (1..9) applies to
    writing.  threads > 1 codes blocks on that many worker threads (0: one
    per processor); the bytes written are the same whatever the count.

    A file object passed in stays open when the File is closed.
    """

    def __init__(self, file, mode="r", *, level=9, threads=1):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._buffer = None
        _check_settings(level, threads)
        if not isinstance(mode, str) or mode not in _FILE_MODES:
            raise ValueError("Invalid mode: %r" % (mode,))
        file_mode = _FILE_MODES[mode]
        if isinstance(file, (str, bytes, _os.PathLike)):
            fp = _builtins.open(file, file_mode, buffering=0)
            closefp = True
        elif hasattr(file, "read") or hasattr(file, "write"):
            fp = file
            closefp = False
        else:
            raise TypeError("file must be a str, bytes or os.PathLike object, or a file object")
        try:
            if file_mode == "rb":
                self._origin = None
                try:
                    if fp.seekable():
                        self._origin = fp.tell()
                except (AttributeError, OSError):
                    pass
                self._threads = threads
                self._buffer = self._open_reader(fp)
                self._mode = _MODE_READ
            else:
                self._buffer = _Writer(fp, level, threads)
                self._mode = _MODE_WRITE
        except BaseException:
            if closefp:
                fp.close()
            raise
        self._fp = fp
        self._closefp = closefp

    def _open_reader(self, fp):
        return _io.BufferedReader(_Reader(fp, self._threads), _BUFFER_SIZE)

    def close(self):
        """Finishes the stream (when writing) and closes the file.

        A file object passed in is left open.  Closing twice does nothing.
        """
        if self._mode == _MODE_CLOSED:
            return
        try:
            self._buffer.close()
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._mode = _MODE_CLOSED
                self._buffer = None

    @property
    def closed(self):
        """True once the file has been closed."""
        return self._mode == _MODE_CLOSED

    @property
    def mode(self):
        """"rb" when reading, "wb" when writing."""
        return "rb" if self._mode == _MODE_READ else "wb"

    def fileno(self):
        """The descriptor of the compressed file underneath."""
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        """True when the file was opened for reading."""
        self._check_open()
        return self._mode == _MODE_READ

    def writable(self):
        """True when the file was opened for writing."""
        self._check_open()
        return self._mode == _MODE_WRITE

    def seekable(self):
        """True when reading a file that can be read again from its start."""
        return self.readable() and self._origin is not None

    def flush(self):
        """Does nothing more than check the file is open: compressed data
        reach the file as blocks fill up and at close()."""
        self._check_open()

    def read(self, size=-1):
        """Reads up to size plain bytes, or all of them to the end when size
        is negative or None.  Raises vo2.error for damaged data."""
        self._check_mode(_MODE_READ)
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Reads up to size plain bytes with at most one decoding step."""
        self._check_mode(_MODE_READ)
        if size is None or size < 0:
            size = _BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        """Reads plain bytes into the writable buffer b; returns the count."""
        self._check_mode(_MODE_READ)
        return self._buffer.readinto(b)

    def readinto1(self, b):
        """Reads plain bytes into b with at most one decoding step."""
        self._check_mode(_MODE_READ)
        return self._buffer.readinto1(b)

    def readline(self, size=-1):
        """Reads one line (up to size bytes), ending in b"\\n" unless the data
        end first."""
        self._check_mode(_MODE_READ)
        return self._buffer.readline(size)

    def peek(self, size=0):
        """Returns plain bytes ahead without consuming them: at least one
        unless the data have ended, perhaps more or fewer than size."""
        self._check_mode(_MODE_READ)
        return self._buffer.peek(size)

    def write(self, data):
        """Compresses the bytes-like object data; returns its length in bytes."""
        self._check_mode(_MODE_WRITE)
        return self._buffer.write(data)

    def tell(self):
        """The position in the plain data."""
        self._check_open()
        return self._buffer.tell()

    def seek(self, offset, whence=_io.SEEK_SET):
        """Moves to a position in the plain data, reading: forwards by
        decompressing and discarding, backwards by decompressing again from
        the beginning.  SEEK_END first reads to the end.  Returns the new
        position (at the end of the data at most)."""
        self._check_mode(_MODE_READ)
        if self._origin is None:
            raise _io.UnsupportedOperation("the compressed file cannot be read again")
        offset = _operator.index(offset)
        here = self._buffer.tell()
        if whence == _io.SEEK_SET:
            target = offset
        elif whence == _io.SEEK_CUR:
            target = here + offset
        elif whence == _io.SEEK_END:
            while self._buffer.read(_BUFFER_SIZE):
                pass
            here = self._buffer.tell()
            target = here + offset
        else:
            raise ValueError("Invalid value for whence: %r" % (whence,))
        if target < here:
            self._buffer.close()
            self._buffer = None
            self._fp.seek(self._origin)
            self._buffer = self._open_reader(self._fp)
            here = 0
        while here < target:
            data = self._buffer.read(min(_BUFFER_SIZE, target - here))
            if not data:
                break
            here += len(data)
        return here

    def _check_open(self):
        if self._mode == _MODE_CLOSED:
            raise ValueError("I/O operation on closed file")

    def _check_mode(self, mode):
        self._check_open()
        if self._mode != mode:
            raise _io.UnsupportedOperation(
                "File not open for %s" % ("reading" if mode == _MODE_READ else "writing"))


def open(file, mode="rb", level=9, threads=1, encoding=None, errors=None, newline=None):
    """Opens a compressed file in binary or text mode.

    open(file, mode="rb", level=9, threads=1, encoding=None, errors=None,
         newline=None)

    mode is "r", "w", "x" or "a" followed by "b" (binary, the default) or
    "t" (text).  Binary mode returns a File; text mode wraps it in an
    io.TextIOWrapper with the given encoding, errors and newline.  file,
    level and threads are as for File.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError("Argument '%s' not supported in binary mode" % name)
    binary = File(file, mode.replace("t", ""), level=level, threads=threads)
    if "t" not in mode:
        return binary
    try:
        return _io.TextIOWrapper(binary, _io.text_encoding(encoding), errors, newline)
    except BaseException:
        binary.close()
        raise
