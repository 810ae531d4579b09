"""Each marked line passes a name the extension refuses; mypy --strict flags exactly those."""

from kestrin.wfm import Reader, StreamSink, Writer

Reader("capture.raw", sample_type="cu64")  # E: arg-type
Reader("capture.raw", sample_type="ci16", endian="little")  # E: arg-type
# The sink parses the real types but can open only on a complex one.
StreamSink("nats://127.0.0.1:4222/iq", sample_type="f32")  # E: arg-type
# The writer writes the complex signed types, in the containers the reader reads.
Writer("capture", sample_type="i16")  # E: arg-type
Writer("capture", sample_type="cu8")  # E: arg-type
Writer("capture", format="wav")  # E: arg-type
