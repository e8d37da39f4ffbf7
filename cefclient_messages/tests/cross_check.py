"""Cross-checks the C++ classes against Python's pure-python protobuf runtime.

Usage: cross_check.py PEER GENERATED_DIR WORK_DIR

Both sides build the same corpus, every field of every type set, with values
derived from the envelope field, the payload field and a case number (see
corpus.h); Python walks the schema's descriptors, C++ sets each field by name.
Each side encodes its corpus, the other decodes it, compares the values with
its own corpus and encodes them again to the same bytes.

Left out of the comparison: the pure-python runtime does not check required
fields while parsing, so it is asked with IsInitialized(); it keeps a known
field with an over-long key as unknown, and no corpus file has such a key.
Its string fields hold text only, so the corpus strings are valid UTF-8
(with zero bytes and multi-byte characters).
"""

import os
import subprocess
import sys

SKIP = 77
CASES = 4
ENVELOPE_KEY = 1
DROPPED_FILE_KEY = 28
INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)


def load_module(generated_dir):
    # The default backend is the C++ runtime: force the independent one.
    os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
    sys.path.insert(0, generated_dir)
    try:
        from google.protobuf.internal import api_implementation
        import cefclient_messages_pb2
    except ImportError as error:
        print(f"skipped: cannot import the Python protobuf runtime: {error}")
        sys.exit(SKIP)
    if api_implementation.Type() != "python":
        sys.exit(f"expected the pure-python runtime, got {api_implementation.Type()}")
    return cefclient_messages_pb2


def text(key, number, case):
    tag = f"{key}.{number}"
    return ["", tag, "\0" + tag + "\u00e9\u20ac\U0001F600", (tag + ";") * 40][case]


def int32(key, number, case):
    base = key * 100 + number
    return [0, base, -base, INT32[0] if number % 2 else INT32[1]][case]


def int64(key, number, case):
    large = (key * 100 + number) << 33
    return [0, large, -large, INT64[0] if number % 2 else INT64[1]][case]


def flag(key, number, case):
    return case != 0 and (key + number + case) % 2 == 1


def value(field, key, number, case):
    kinds = {
        field.TYPE_STRING: text,
        field.TYPE_INT32: int32,
        field.TYPE_INT64: int64,
        field.TYPE_BOOL: flag,
    }
    if field.type not in kinds:
        raise TypeError(f"{field.full_name}: unexpected field type {field.type}")
    return kinds[field.type](key, number, case)


def fill_payload(message, key, case, offset=0):
    for field in message.DESCRIPTOR.fields:
        setattr(message, field.name, value(field, key, field.number + offset, case))


def fill_envelope(envelope, case):
    for field in envelope.DESCRIPTOR.fields:
        if field.number == 1:
            envelope.value1 = text(ENVELOPE_KEY, 1, case)
        elif field.label == field.LABEL_REPEATED:
            for i in range(case + 1):
                fill_payload(getattr(envelope, field.name).add(), DROPPED_FILE_KEY, case, i)
        else:
            fill_payload(getattr(envelope, field.name), field.number, case)


def corpus(pb, kind, case):
    if kind == "location":
        message = pb.windowMessage.setLocation()
        fill_payload(message, 0, case)
    else:
        message = pb.windowMessage()
        fill_envelope(message, case)
    return message


def items(pb):
    for case in range(CASES):
        for kind in ("envelope", "location"):
            yield kind, case, corpus(pb, kind, case)


def write_python_side(pb, directory):
    os.makedirs(directory, exist_ok=True)
    for kind, case, message in items(pb):
        with open(os.path.join(directory, f"{kind}-{case}.bin"), "wb") as out:
            out.write(message.SerializeToString())


def check_cpp_side(pb, directory):
    failures = []
    for kind, case, expected in items(pb):
        name = os.path.join(directory, f"{kind}-{case}.bin")
        with open(name, "rb") as source:
            data = source.read()
        message = type(expected)()
        message.ParseFromString(data)
        problems = [
            what
            for what, ok in (
                ("not initialized", message.IsInitialized()),
                ("values differ", message == expected),
                ("bytes differ", message.SerializeToString() == data),
            )
            if not ok
        ]
        print(f"{name}: {', '.join(problems) or 'values and bytes equal'}")
        failures += problems
    return len(failures)


def run_peer(peer, command, work_dir):
    result = subprocess.run([peer, command, work_dir], check=False)
    return result.returncode == 0


def main():
    peer, generated_dir, work_dir = sys.argv[1:4]
    pb = load_module(generated_dir)

    write_python_side(pb, os.path.join(work_dir, "python"))
    cpp_reads_python = run_peer(peer, "check", work_dir)

    os.makedirs(os.path.join(work_dir, "cpp"), exist_ok=True)
    if not run_peer(peer, "write", work_dir):
        sys.exit("the C++ side could not write its corpus")
    python_failures = check_cpp_side(pb, os.path.join(work_dir, "cpp"))

    passed = int(cpp_reads_python) + int(python_failures == 0)
    print(f"{passed} passed, {2 - passed} failed")
    return 0 if passed == 2 else 1


if __name__ == "__main__":
    sys.exit(main())
