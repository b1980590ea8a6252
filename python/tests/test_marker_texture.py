"""The Python module against a plain scan written here from the format's
rules: building, classifying, finding in whole inputs of every buffer kind
and through the finder in chunks of many sizes, and a file streamed through
it. Runs against whatever library the module loads (MARKER_TEXTURE_LIBRARY,
or the installed one); MARKER_TEXTURE_EXPECTED_VERSION, when set, is the
version it must have.

    python3 -m unittest discover -s python/tests
"""

from __future__ import annotations

import mmap
import os
import random
import tempfile
import unittest
from typing import List, Sequence

import marker_texture as mt
from marker_texture import Damage, Kind, Occurrence

MAGIC = b"QELMLIB_MAGIC\0"
TEMPLATE = mt.build(b"")  # any marker's bytes around its record are the template's


def scan(data: bytes) -> List[Occurrence]:
    """Every offset, one by one, every rule spelled out."""
    found = []
    for at in range(len(data) - len(MAGIC) + 1):
        if data[at : at + len(MAGIC)] != MAGIC:
            continue
        field = data[at + 14 : min(len(data), at + 256)]
        zero = field.find(b"\0")
        identifier = field if zero < 0 else field[:zero]
        if len(data) < at + 256:
            found.append(Occurrence(at, Kind.DAMAGED, Damage.TRUNCATED, identifier))
        elif zero < 0:
            found.append(Occurrence(at, Kind.DAMAGED, Damage.UNTERMINATED, identifier))
        elif any(field[zero + 1 :]):
            found.append(Occurrence(at, Kind.DAMAGED, Damage.PADDING, identifier))
        elif (
            at >= 1166
            and len(data) >= at + 262
            and data[at - 1166 : at] == TEMPLATE[:1166]
            and data[at + 256 : at + 262] == TEMPLATE[1422:]
        ):
            found.append(Occurrence(at, Kind.MARKER, Damage.INTACT, identifier))
        else:
            found.append(Occurrence(at, Kind.RECORD, Damage.INTACT, identifier))
    return found


def random_input(rng: random.Random, max_size: int) -> bytes:
    """Random bytes with markers, records, damaged records and pieces of the
    magic planted at random places, often cut off at the end."""

    def identifier(limit: int) -> bytes:
        chosen = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(limit + 1)))
        if len(chosen) >= 14 and rng.randrange(4) == 0:
            chosen = chosen[:-13] + MAGIC[:13]  # an identifier that ends in the magic
        return chosen

    target = rng.randrange(max_size + 1)
    parts: List[bytes] = []
    size = 0
    while size < target:
        choice = rng.randrange(8)
        if choice == 0:
            piece = mt.build(identifier(241))
        elif choice == 1:
            piece = mt.build(identifier(241))[1166:1422]
        elif choice == 2:
            damaged = bytearray(mt.build(identifier(241)))
            where = 1166 + 14 + rng.randrange(242) if rng.randrange(2) else rng.randrange(len(damaged))
            damaged[where] = rng.randrange(256)
            piece = bytes(damaged)
        elif choice == 3:
            piece = MAGIC + bytes(rng.randrange(1, 256) for _ in range(rng.randrange(300)))
        elif choice == 4:
            piece = MAGIC[: 1 + rng.randrange(14)]
        elif choice == 5:
            piece = bytes(rng.randrange(600))
        else:
            piece = bytes(
                MAGIC[rng.randrange(14)] if rng.randrange(2) else rng.randrange(256) for _ in range(rng.randrange(800))
            )
        parts.append(piece)
        size += len(piece)
    return b"".join(parts)[:target]


def inputs(count: int, max_size: int, seed: int) -> List[bytes]:
    rng = random.Random(seed)
    return [random_input(rng, max_size) for _ in range(count)]


def write_file(folder: str, data: bytes) -> str:
    path = os.path.join(folder, "input.bin")
    with open(path, "wb") as out:
        out.write(data)
    return path


def stream(data: bytes, sizes: Sequence[int]) -> List[Occurrence]:
    """What a finder reports, fed ``data`` in chunks of the given sizes (cycled)."""
    finder = mt.Finder()
    found: List[Occurrence] = []
    at = 0
    turn = 0
    while at < len(data):
        size = sizes[turn % len(sizes)]
        found += finder.feed(data[at : at + size])
        at += size
        turn += 1
    return found + finder.finish()


class Build(unittest.TestCase):
    def test_the_record_holds_the_identifier_unchanged_and_classifies_as_a_marker(self) -> None:
        rng = random.Random(1)
        for length in (0, 1, 13, 240, 241):
            identifier = bytes(rng.randrange(1, 256) for _ in range(length))
            marker = mt.build(identifier)
            self.assertEqual(len(marker), mt.SIZE)
            self.assertEqual(marker[1166:1180], MAGIC)
            self.assertEqual(marker[1180 : 1180 + length], identifier)
            self.assertFalse(any(marker[1180 + length : 1422]))
            self.assertEqual(marker[:1166] + marker[1422:], TEMPLATE[:1166] + TEMPLATE[1422:])
            self.assertEqual(mt.classify(marker, 1166), Occurrence(1166, Kind.MARKER, Damage.INTACT, identifier))
        for kind in (bytearray(b"id"), memoryview(b"id")):
            self.assertEqual(mt.build(kind), mt.build(b"id"))

    def test_what_a_record_cannot_hold_is_refused(self) -> None:
        for identifier in (bytes(242), b"x" * 242, b"ab\0cd", b"\0", b"x" * 240 + b"\0"):
            with self.assertRaises(ValueError, msg=repr(identifier)):
                mt.build(identifier)
        with self.assertRaises(TypeError):
            mt.build("text")  # type: ignore[arg-type]
        with self.assertRaises(TypeError):
            mt.build(12)  # type: ignore[arg-type]


class Classify(unittest.TestCase):
    CASES = [
        ("marker", mt.build(b"level-7"), 1166, Occurrence(1166, Kind.MARKER, Damage.INTACT, b"level-7")),
        ("record", mt.build(b"abc")[1166:1422], 0, Occurrence(0, Kind.RECORD, Damage.INTACT, b"abc")),
        ("end marker cut", mt.build(b"id")[:1427], 1166, Occurrence(1166, Kind.RECORD, Damage.INTACT, b"id")),
        ("truncated", mt.build(b"abcdef")[1166:1183], 0, Occurrence(0, Kind.DAMAGED, Damage.TRUNCATED, b"abc")),
        ("unterminated", MAGIC + b"u" * 242, 0, Occurrence(0, Kind.DAMAGED, Damage.UNTERMINATED, b"u" * 242)),
        (
            "padding",
            mt.build(b"id")[1166:1300] + b"x" + mt.build(b"id")[1301:1422],
            0,
            Occurrence(0, Kind.DAMAGED, Damage.PADDING, b"id"),
        ),
        ("no magic", mt.build(b"id"), 1167, None),
        ("at the end", mt.build(b"id"), mt.SIZE, None),
        ("empty", b"", 0, None),
    ]

    def test_cases(self) -> None:
        for name, data, at, expected in self.CASES:
            self.assertEqual(mt.classify(data, at), expected, name)
            self.assertEqual(mt.classify(bytearray(data), at), expected, name)

    def test_agrees_with_the_plain_scan_at_every_offset(self) -> None:
        for data in inputs(6, 5000, 2):
            expected = {o.offset: o for o in scan(data)}
            for at in range(len(data) + 1):
                self.assertEqual(mt.classify(data, at), expected.get(at), at)

    def test_an_offset_outside_the_bytes_is_refused(self) -> None:
        for at in (-1, 11):
            with self.assertRaises(ValueError):
                mt.classify(bytes(10), at)


class FindAll(unittest.TestCase):
    def test_agrees_with_the_plain_scan_on_random_inputs(self) -> None:
        for data in inputs(60, 20000, 3):
            self.assertEqual(list(mt.find_all(data)), scan(data))

    def test_every_kind_of_buffer_and_slices_of_the_input(self) -> None:
        saved = mt._SLICE
        try:
            for data in inputs(10, 20000, 4):
                expected = scan(data)
                for mt._SLICE in (1 << 20, 1000, 1427, 1428, 7):
                    self.assertEqual(list(mt.find_all(bytearray(data))), expected, mt._SLICE)
                    self.assertEqual(list(mt.find_all(memoryview(data))), expected, mt._SLICE)
                    self.assertEqual(list(mt.find_all(memoryview(b"xx" + data)[2:])), expected, mt._SLICE)
        finally:
            mt._SLICE = saved

    def test_a_file_mapped_read_only_and_writable(self) -> None:
        data = b"".join(inputs(5, 30000, 5))
        with tempfile.TemporaryDirectory() as folder:
            with open(write_file(folder, data), "r+b") as file:
                for access in (mmap.ACCESS_READ, mmap.ACCESS_COPY):
                    with mmap.mmap(file.fileno(), 0, access=access) as mapped:
                        self.assertEqual(list(mt.find_all(mapped)), scan(data))

    def test_identifiers_are_copies(self) -> None:
        data = bytearray(mt.build(b"kept"))
        found = list(mt.find_all(data))
        data[1180:1184] = b"gone"
        self.assertEqual(found, [Occurrence(1166, Kind.MARKER, Damage.INTACT, b"kept")])

    def test_what_is_not_bytes_is_refused(self) -> None:
        with self.assertRaises(TypeError):
            list(mt.find_all("QELMLIB_MAGIC"))  # type: ignore[arg-type]


class Finder(unittest.TestCase):
    def test_agrees_with_the_plain_scan_in_chunks_of_many_sizes(self) -> None:
        rng = random.Random(6)
        for data in inputs(12, 12000, 7):
            expected = scan(data)
            for sizes in ([1], [13], [16], [700], [1427], [1428], [5000], [len(data) + 1], [3, 0, 2000, 1]):
                self.assertEqual(stream(data, sizes), expected, sizes)
            mixed = [rng.choice((0, rng.randrange(1, 30), rng.randrange(1, 4000))) for _ in range(9)]
            if any(mixed):
                self.assertEqual(stream(data, mixed), expected, mixed)

    def test_a_file_streamed_through_the_finder(self) -> None:
        data = b"".join(inputs(5, 30000, 8))
        with tempfile.TemporaryDirectory() as folder:
            finder = mt.Finder()
            found: List[Occurrence] = []
            chunk = bytearray(4093)
            with open(write_file(folder, data), "rb") as file:
                while True:
                    got = file.readinto(chunk)
                    if not got:
                        break
                    found += finder.feed(memoryview(chunk)[:got])
            found += finder.finish()
        self.assertEqual(found, scan(data))

    def test_after_finish_feeding_is_refused_until_a_reset(self) -> None:
        finder = mt.Finder()
        marker = mt.build(b"m")
        self.assertEqual(finder.feed(marker[:1200]), [])
        self.assertEqual(finder.finish(), [Occurrence(1166, Kind.DAMAGED, Damage.TRUNCATED, b"m")])
        with self.assertRaises(RuntimeError):
            finder.feed(marker)
        with self.assertRaises(RuntimeError):
            finder.finish()
        finder.reset()
        self.assertEqual(finder.feed(marker), [Occurrence(1166, Kind.MARKER, Damage.INTACT, b"m")])
        self.assertEqual(finder.finish(), [])


class Version(unittest.TestCase):
    def test_the_library_names_its_version(self) -> None:
        version = mt.library_version()
        self.assertRegex(version, r"^[0-9]+\.[0-9]+\.[0-9]+$")
        expected = os.environ.get("MARKER_TEXTURE_EXPECTED_VERSION")
        if expected:
            self.assertEqual(version, expected)


if __name__ == "__main__":
    unittest.main()
