"""The operations as the tests know them: their names from the record's schema, which
test_operation_names holds to the binary's own list, and what each is asked to be."""
import json

from record import SCHEMA_PATH


def _schema_names():
    schema = json.loads(SCHEMA_PATH.read_text())
    return tuple(schema["$defs"]["run"]["properties"]["options"]["properties"]["operation"]["enum"])


NAMES = _schema_names()
# Chunks each launch counts, as copy benchmarks and BabelStream count them, and the spares
# of the chunk's size it holds.
COUNTED = {"write": 1, "read": 1, "copy": 2, "upload": 1, "download": 1, "scale": 2, "add": 3, "triad": 3, "dot": 2}
SPARES = {"copy": 1, "scale": 1, "add": 2, "triad": 2, "dot": 1}
# Where --writes reaches a kernel's stores of an array (the write has a kernel of its own).
STREAMS = {"copy", "scale", "add", "triad"}
TRANSFER_CALL = {"upload": "clEnqueueWriteBuffer", "download": "clEnqueueReadBuffer"}


def launch_call(operation):
    """The call each launch of `operation` makes, timed or not."""
    return TRANSFER_CALL.get(operation, "clEnqueueNDRangeKernel")


def spares(operation):
    return SPARES.get(operation, 0)
