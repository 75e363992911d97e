"""A minimal OpenCL client over ctypes, for testing the fake driver through
the real loader (libOpenCL.so.1) without drovantis.

Load it in a process whose environment already names the driver
(harness.run_fake_command does that); the loader reads the environment when
the first call is made. Every wrapper returns the raw status so tests can see
failures; `ok()` raises on a non-zero status.
"""
import ctypes
from ctypes import byref, c_char_p, c_int32, c_size_t, c_uint32, c_uint64, c_void_p

cl = ctypes.CDLL("libOpenCL.so.1")

# Parameter names used by the tests (CL/cl.h, CL/cl_ext.h).
PLATFORM_VERSION, PLATFORM_NAME, PLATFORM_VENDOR = 0x0901, 0x0902, 0x0903
DEVICE_TYPE, DEVICE_MAX_COMPUTE_UNITS, DEVICE_NAME = 0x1000, 0x1002, 0x102B
DEVICE_MAX_CLOCK_FREQUENCY, DEVICE_GLOBAL_MEM_SIZE = 0x100C, 0x101F
DEVICE_AVAILABLE, DEVICE_VENDOR = 0x1027, 0x102C
DEVICE_PROFILING_TIMER_RESOLUTION, DRIVER_VERSION, DEVICE_VERSION = 0x1025, 0x102D, 0x102F
DEVICE_OPENCL_C_VERSION = 0x103D
DEVICE_TYPE_ALL = 0xFFFFFFFF
QUEUE_PROFILING_ENABLE = 1 << 1
PROGRAM_BUILD_LOG = 0x1183
MEM_SIZE = 0x1102
PROFILING_START, PROFILING_END = 0x1282, 0x1283

for name, restype in [
    ("clCreateContext", c_void_p),
    ("clCreateCommandQueue", c_void_p),
    ("clCreateBuffer", c_void_p),
    ("clCreateProgramWithSource", c_void_p),
    ("clCreateKernel", c_void_p),
]:
    getattr(cl, name).restype = restype


class CLError(Exception):
    def __init__(self, what, status):
        super().__init__(f"{what} -> {status}")
        self.status = status


def ok(status, what="call"):
    if status != 0:
        raise CLError(what, status)


def platforms():
    n = c_uint32()
    status = cl.clGetPlatformIDs(0, None, byref(n))
    if status != 0:
        return status, []
    ids = (c_void_p * n.value)()
    ok(cl.clGetPlatformIDs(n, ids, None), "clGetPlatformIDs")
    return 0, list(ids)


def _text(fn, obj, param):
    size = c_size_t()
    status = fn(c_void_p(obj), c_uint32(param), c_size_t(0), None, byref(size))
    if status != 0:
        return status, None, None
    if size.value > 1 << 20:  # an oversize answer: report it, do not allocate
        return 0, size.value, None
    buf = ctypes.create_string_buffer(size.value)
    status = fn(c_void_p(obj), c_uint32(param), size, buf, None)
    return status, size.value, buf.raw


def platform_text(p, param):
    """(status, answered size, bytes including the NUL) of a platform text."""
    return _text(cl.clGetPlatformInfo, p, param)


def device_text(d, param):
    return _text(cl.clGetDeviceInfo, d, param)


def device_number(d, param, ctype):
    v = ctype()
    status = cl.clGetDeviceInfo(c_void_p(d), c_uint32(param), c_size_t(ctypes.sizeof(v)),
                                byref(v), None)
    return status, v.value


def devices(p, dtype=DEVICE_TYPE_ALL):
    n = c_uint32()
    status = cl.clGetDeviceIDs(c_void_p(p), c_uint64(dtype), 0, None, byref(n))
    if status != 0:
        return status, []
    ids = (c_void_p * n.value)()
    ok(cl.clGetDeviceIDs(c_void_p(p), c_uint64(dtype), n, ids, None), "clGetDeviceIDs")
    return 0, list(ids)


def created(fn, *args):
    """Calls a creation function; returns (status, handle)."""
    err = c_int32(12345)
    handle = fn(*args, byref(err))
    return err.value, handle


def context(device):
    ids = (c_void_p * 1)(device)
    return created(cl.clCreateContext, None, c_uint32(1), ids, None, None)


def queue(ctx, device, props=QUEUE_PROFILING_ENABLE):
    return created(cl.clCreateCommandQueue, c_void_p(ctx), c_void_p(device), c_uint64(props))


MEM_COPY_HOST_PTR = 1 << 5


def buffer(ctx, size, flags=0):
    return created(cl.clCreateBuffer, c_void_p(ctx), c_uint64(flags), c_size_t(size), None)


def program(ctx, source):
    src = c_char_p(source.encode())
    length = c_size_t(len(source))
    return created(cl.clCreateProgramWithSource, c_void_p(ctx), c_uint32(1), byref(src),
                   byref(length))


def build(prog, options=b"-cl-std=CL1.2"):
    return cl.clBuildProgram(c_void_p(prog), 0, None, c_char_p(options), None, None)


def kernel(prog, name):
    return created(cl.clCreateKernel, c_void_p(prog), c_char_p(name.encode()))


def set_mem_arg(k, index, mem):
    m = c_void_p(mem)
    return cl.clSetKernelArg(c_void_p(k), c_uint32(index), c_size_t(ctypes.sizeof(m)), byref(m))


def set_uint_arg(k, index, value):
    v = c_uint32(value)
    return cl.clSetKernelArg(c_void_p(k), c_uint32(index), c_size_t(4), byref(v))


def launch(q, k, global_size, want_event=True, offset=0):
    """(status, event handle or None)."""
    offset = (c_size_t * 1)(offset)
    gsize = (c_size_t * 1)(global_size)
    ev = c_void_p()
    status = cl.clEnqueueNDRangeKernel(c_void_p(q), c_void_p(k), c_uint32(1), offset, gsize,
                                       None, 0, None, byref(ev) if want_event else None)
    return status, ev.value


def profile(ev, param):
    v = c_uint64()
    status = cl.clGetEventProfilingInfo(c_void_p(ev), c_uint32(param), c_size_t(8), byref(v),
                                        None)
    return status, v.value


def read_int32(q, mem):
    v = c_int32(-1)
    status = cl.clEnqueueReadBuffer(c_void_p(q), c_void_p(mem), c_uint32(1), c_size_t(0),
                                    c_size_t(4), byref(v), 0, None, None)
    return status, v.value


def read_bytes(q, mem, offset, size):
    """(status, the bytes read) of a blocking read."""
    buf = ctypes.create_string_buffer(b"\xee" * size, size)  # junk: every byte must be written
    status = cl.clEnqueueReadBuffer(c_void_p(q), c_void_p(mem), c_uint32(1), c_size_t(offset),
                                    c_size_t(size), buf, 0, None, None)
    return status, buf.raw


def fill(q, mem, pattern, offset, size):
    """clEnqueueFillBuffer with `pattern` (bytes); returns the status."""
    buf = ctypes.create_string_buffer(pattern, len(pattern))
    return cl.clEnqueueFillBuffer(c_void_p(q), c_void_p(mem), buf, c_size_t(len(pattern)),
                                  c_size_t(offset), c_size_t(size), 0, None, None)


def release(kind, handle):
    fn = {
        "context": cl.clReleaseContext,
        "queue": cl.clReleaseCommandQueue,
        "mem": cl.clReleaseMemObject,
        "program": cl.clReleaseProgram,
        "kernel": cl.clReleaseKernel,
        "event": cl.clReleaseEvent,
        "device": cl.clReleaseDevice,
    }[kind]
    return fn(c_void_p(handle))


def retain(kind, handle):
    fn = {
        "mem": cl.clRetainMemObject,
        "event": cl.clRetainEvent,
        "device": cl.clRetainDevice,
    }[kind]
    return fn(c_void_p(handle))
