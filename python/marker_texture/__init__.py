"""Build marker textures, and find and classify their signature records.

A marker texture is the 1428-byte texture that ``sealforge`` writes: its
smaller mipmap level holds, in place of pixels, a 256-byte signature record
(the magic ``QELMLIB_MAGIC``, a zero byte, an identifier of up to 241 bytes
and zeros). Wherever the magic and its zero byte stand in some bytes, there
is an *occurrence*: an intact marker, a bare record, or a damaged one.

This module is the C library ``marker_texture`` (``libmarker_texture.so.0``,
on Windows ``libmarker_texture-0.dll``) called through :mod:`ctypes`; nothing
is compiled for it. See ``marker_texture(3)`` for the format's rules.

* :func:`build` gives the bytes of a marker.
* :func:`classify` tells what stands at one offset of some bytes.
* :func:`find_all` yields every occurrence in some bytes, in offset order.
* :class:`Finder` does the same for input that arrives in pieces (a pipe, a
  capture read chunk by chunk, a file too big to hold).

Bytes are given as any object with the buffer protocol: :class:`bytes`,
:class:`bytearray`, :class:`memoryview`, :class:`mmap.mmap`, arrays. They are
read where they are (nothing is copied) when they are ``bytes`` or writable;
any other read-only buffer (a read-only ``mmap``, say) is read a slice at a
time through a copy of that slice. Identifiers are ``bytes``: the library
stores and reports the bytes it is given, in no particular encoding.

Errors are exceptions: :class:`TypeError` for what is not bytes,
:class:`ValueError` for an identifier a record cannot hold or an offset
outside the bytes, :class:`RuntimeError` for a finder fed after it was
finished, and :class:`ImportError` when the library cannot be loaded.

The library is looked for by its name, as the system's loader finds it
(installed from the ``libmarker-texture0`` package, or on the loader's
path); the environment variable ``MARKER_TEXTURE_LIBRARY``, when set, names
the file to load instead.
"""

from __future__ import annotations

import array
import ctypes
import enum
import mmap
import os
import sys
from typing import Any, Iterator, List, NamedTuple, Optional, Union

__all__ = [
    "SIZE",
    "SIGNATURE_OFFSET",
    "RECORD_SIZE",
    "MAX_IDENTIFIER",
    "IDENTIFIER_FIELD",
    "Kind",
    "Damage",
    "Occurrence",
    "BytesLike",
    "build",
    "classify",
    "find_all",
    "Finder",
    "library_version",
]

#: The size of a whole marker texture.
SIZE = 1428
#: Where the signature record stands in a marker texture.
SIGNATURE_OFFSET = 1166
#: The size of a signature record.
RECORD_SIZE = 256
#: The longest identifier a record holds.
MAX_IDENTIFIER = 241
#: The identifier field after the magic: the longest identifier an
#: occurrence reports (an unterminated record's whole field).
IDENTIFIER_FIELD = 242

#: What the functions take as bytes: these, and any other object with the
#: buffer protocol.
BytesLike = Union[bytes, bytearray, memoryview, mmap.mmap, "array.array[Any]"]

# The most an occurrence looks at: the texture before its record, and the
# record with the texture's end after it.
_LOOKBEHIND = SIGNATURE_OFFSET
_LOOKAHEAD = SIZE - SIGNATURE_OFFSET
# find_all hands the library this much of its input at a time.
_SLICE = 1 << 20


class Kind(enum.IntEnum):
    """What an occurrence is."""

    #: A well-formed record inside an intact marker texture.
    MARKER = 0
    #: A well-formed record.
    RECORD = 1
    #: The magic, but not a well-formed record: see :class:`Damage`.
    DAMAGED = 2


class Damage(enum.IntEnum):
    """Why an occurrence is :attr:`Kind.DAMAGED`; INTACT for the other kinds."""

    INTACT = 0
    #: The input ends before the record's 256 bytes do.
    TRUNCATED = 1
    #: No zero byte in the identifier field.
    UNTERMINATED = 2
    #: A non-zero byte after the identifier's zero byte.
    PADDING = 3


class Occurrence(NamedTuple):
    """One place where the magic and its zero byte stand."""

    #: The magic's first byte, counted from the input's start.
    offset: int
    kind: Kind
    damage: Damage
    #: The bytes after the magic up to the first zero byte, the field's end
    #: or the input's end (at most IDENTIFIER_FIELD of them), copied.
    identifier: bytes


class _COccurrence(ctypes.Structure):
    _fields_ = [
        ("offset", ctypes.c_uint64),
        ("kind", ctypes.c_uint32),
        ("damage", ctypes.c_uint32),
        ("identifier", ctypes.POINTER(ctypes.c_char)),
        ("identifier_length", ctypes.c_size_t),
    ]


# int report(void *context, const marker_texture_occurrence *occurrence),
# in the C calling convention, as the library declares it.
_REPORT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_COccurrence))


def _library_name() -> str:
    if sys.platform == "win32":
        return "libmarker_texture-0.dll"
    if sys.platform == "darwin":
        return "libmarker_texture.0.dylib"
    return "libmarker_texture.so.0"


def _load() -> ctypes.CDLL:
    name = os.environ.get("MARKER_TEXTURE_LIBRARY") or _library_name()
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        raise ImportError(
            f"marker_texture: cannot load the library {name}: {error} (install the libmarker-texture0 package, "
            "or name the library's file in MARKER_TEXTURE_LIBRARY)"
        ) from error
    functions = {
        "marker_texture_build": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
        "marker_texture_classify_at": (
            ctypes.c_int,
            [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.POINTER(_COccurrence)],
        ),
        "marker_texture_finder_size": (ctypes.c_size_t, []),
        "marker_texture_finder_init": (
            ctypes.c_void_p,
            [ctypes.c_void_p, ctypes.c_size_t, _REPORT, ctypes.c_void_p],
        ),
        "marker_texture_finder_feed": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]),
        "marker_texture_finder_finish": (ctypes.c_int, [ctypes.c_void_p]),
        "marker_texture_finder_reset": (ctypes.c_int, [ctypes.c_void_p]),
        "marker_texture_version": (ctypes.c_char_p, []),
    }
    for function, (result, arguments) in functions.items():
        try:
            prototype = getattr(library, function)
        except AttributeError as error:
            raise ImportError(f"marker_texture: {name} lacks {function}: it is older than this module") from error
        prototype.restype = result
        prototype.argtypes = arguments
    return library


_library = _load()


def library_version() -> str:
    """The loaded library's version, ``MAJOR.MINOR.PATCH``."""
    version: bytes = _library.marker_texture_version()
    return version.decode("ascii")


def _byte_view(data: object, what: str) -> memoryview:
    """A one-dimensional view of ``data``'s bytes."""
    if isinstance(data, str):
        raise TypeError(f"marker_texture: {what} must be bytes, not str (encode it first)")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"marker_texture: {what} must be bytes or a buffer, not {type(data).__name__}") from None
    if view.ndim != 1 or view.format not in ("B", "b", "c"):
        view = view.cast("B")
    return view


class _Pinned:
    """The address of a view's bytes, held while it is in use: for bytes and
    writable buffers, where the bytes are; for other read-only buffers, None."""

    def __init__(self, data: object, view: memoryview) -> None:
        self.view = view
        self.address: Optional[int] = None
        self._array: Optional[ctypes.Array[ctypes.c_char]] = None
        self._bytes: Optional[bytes] = None
        if len(view) == 0:
            return
        if isinstance(data, bytes):
            self._bytes = data
            self.address = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        elif not view.readonly and view.c_contiguous:
            self._array = (ctypes.c_char * len(view)).from_buffer(view)
            self.address = ctypes.addressof(self._array)

    def release(self) -> None:
        self._array = None
        self._bytes = None
        self.address = None


def build(identifier: BytesLike) -> bytes:
    """The 1428 bytes of a marker carrying ``identifier`` unchanged.

    :raises ValueError: the identifier is longer than MAX_IDENTIFIER bytes or
        holds a zero byte (a record's identifier ends at its first zero byte).
    :raises TypeError: the identifier is not bytes.
    """
    view = _byte_view(identifier, "the identifier")
    raw = view.tobytes()
    if len(raw) > MAX_IDENTIFIER:
        raise ValueError(f"marker_texture: the identifier is {len(raw)} bytes long; at most {MAX_IDENTIFIER} fit")
    if b"\0" in raw:
        raise ValueError("marker_texture: the identifier holds a zero byte, where its record would end it")
    out = ctypes.create_string_buffer(SIZE)
    if _library.marker_texture_build(out, raw, len(raw)) != 0:
        raise ValueError("marker_texture: the library refused the identifier")
    return out.raw


def _occurrence(c: _COccurrence, offset: int) -> Occurrence:
    return Occurrence(
        offset,
        Kind(c.kind),
        Damage(c.damage),
        ctypes.string_at(c.identifier, c.identifier_length) if c.identifier_length else b"",
    )


def classify(data: BytesLike, at: int = 0) -> Optional[Occurrence]:
    """What stands at offset ``at`` of ``data``, an input held whole: the
    occurrence whose magic starts there, or None where it does not.

    :raises ValueError: ``at`` is negative or past the end of ``data``.
    """
    view = _byte_view(data, "data")
    if not 0 <= at <= len(view):
        raise ValueError(f"marker_texture: offset {at} is outside the {len(view)} bytes")
    # All an occurrence looks at, and where the input ends if it ends there.
    start = max(0, at - _LOOKBEHIND)
    window = view[start : min(len(view), at + _LOOKAHEAD)].tobytes()
    c = _COccurrence()
    if not _library.marker_texture_classify_at(window, len(window), at - start, ctypes.byref(c)):
        return None
    return _occurrence(c, at)


class Finder:
    """Finds the occurrences in an input that arrives in pieces of any size.

    Each :meth:`feed` returns the occurrences that its bytes completed, and
    :meth:`finish` those still waiting for bytes when the input ends: in
    offset order, with offsets from the input's start, as :func:`find_all`
    gives them on the whole input. Then :meth:`reset` readies the finder for
    another input. A finder is used by one thread at a time.
    """

    def __init__(self) -> None:
        size = _library.marker_texture_finder_size()
        self._memory = (ctypes.c_uint64 * ((size + 7) // 8))()
        found: List[Occurrence] = []
        failures: List[BaseException] = []

        def collect(_context: Optional[int], occurrence: ctypes._Pointer[_COccurrence]) -> int:
            try:
                c = occurrence.contents
                found.append(_occurrence(c, c.offset))
                return 1
            except BaseException as error:  # not lost in the library: raised again by the call that made it
                failures.append(error)
                return 0

        self._found = found
        self._failures = failures
        self._report = _REPORT(collect)  # kept: the library calls it
        self._finder: Optional[int] = _library.marker_texture_finder_init(self._memory, size, self._report, None)
        if not self._finder:
            raise RuntimeError("marker_texture: the library refused the finder's memory")
        self._finished = False

    def _take(self, result: int) -> List[Occurrence]:
        found = self._found[:]
        self._found.clear()
        if self._failures:
            error = self._failures.pop()
            self._failures.clear()
            self._finished = True  # the library stopped: only reset() goes on
            raise error
        if result != 1:
            raise RuntimeError(f"marker_texture: the finder answered {result}")
        return found

    def _feed_address(self, address: int, size: int) -> List[Occurrence]:
        return self._take(_library.marker_texture_finder_feed(self._finder, address, size))

    def feed(self, data: BytesLike) -> List[Occurrence]:
        """Gives the input's next bytes; returns the occurrences they completed.

        :raises RuntimeError: the input was finished (reset() first).
        """
        view = _byte_view(data, "data")
        if self._finished:
            raise RuntimeError("marker_texture: the finder's input has ended; reset() it for another")
        pinned = _Pinned(data, view)
        try:
            if pinned.address is not None:
                return self._feed_address(pinned.address, len(view))
            copy = view.tobytes()
            return self._take(_library.marker_texture_finder_feed(self._finder, copy, len(copy)))
        finally:
            pinned.release()

    def finish(self) -> List[Occurrence]:
        """Ends the input; returns the occurrences that were waiting for more bytes.

        :raises RuntimeError: the input was finished already (reset() first).
        """
        if self._finished:
            raise RuntimeError("marker_texture: the finder's input has ended; reset() it for another")
        self._finished = True
        return self._take(_library.marker_texture_finder_finish(self._finder))

    def reset(self) -> None:
        """Forgets the input, finished or not, for the next one."""
        _library.marker_texture_finder_reset(self._finder)
        self._found.clear()
        self._failures.clear()
        self._finished = False


def find_all(data: BytesLike) -> Iterator[Occurrence]:
    """Yields every occurrence in ``data``, an input held whole, in offset order.

    The input is searched a slice at a time as the iteration goes on; it must
    not change meanwhile (a bytearray cannot be resized, nor an mmap closed,
    until the iteration ends).
    """
    view = _byte_view(data, "data")
    finder = Finder()
    pinned = _Pinned(data, view)
    try:
        for start in range(0, len(view), _SLICE):
            size = min(_SLICE, len(view) - start)
            if pinned.address is not None:
                found = finder._feed_address(pinned.address + start, size)
            else:
                found = finder.feed(view[start : start + size].tobytes())
            yield from found
        yield from finder.finish()
    finally:
        pinned.release()
