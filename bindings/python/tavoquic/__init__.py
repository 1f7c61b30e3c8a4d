"""TavoQuicClientLib from Python: ctypes over the C interface (tavoquic.h).

The shared library is found through the environment variable
TAVOQUIC_LIBRARY (a path), else as libTavoQuicClientLib.so.1 on the loader's
path. Nothing is compiled.

Threads: the client's calls run on the caller's thread. Data callbacks run on
the QUIC engine's threads and the state callback on the client's own thread;
ctypes takes the GIL for them. They get a bytes copy. An exception raised in a
callback is logged (logger "tavoquic") and dropped; it never reaches the
engine.
"""

import ctypes
import enum
import logging
import os

__all__ = ["Client", "TavoQuicError", "Status", "OverflowPolicy", "ConnectionState",
           "version", "abi_version"]

_log = logging.getLogger("tavoquic")

ABI_VERSION = 1


class Status(enum.IntEnum):
    OK = 0
    INVALID_ARGUMENT = 1
    TOO_LONG = 2
    FAILED = 3
    NO_MEMORY = 4
    INTERNAL = 5


class OverflowPolicy(enum.IntEnum):
    WAIT = 0
    REFUSE = 1
    DROP_OLDEST = 2


class ConnectionState(enum.IntEnum):
    CONNECTING = 0
    CONNECTED = 1
    RECONNECTING = 2
    CLOSED = 3


class TavoQuicError(Exception):
    """A call returned a status other than OK; message is tavoquic_last_error()."""

    def __init__(self, status, message):
        super().__init__(f"{Status(status).name}: {message}")
        self.status = Status(status)


class _StreamCounters(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("reserved", ctypes.c_uint32)] + [
        (name, ctypes.c_uint64) for name in (
            "messages_sent", "bytes_sent", "messages_dropped", "bytes_dropped",
            "messages_refused", "bytes_acked", "bytes_queued")]


class _ConnectionStatistics(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("smoothed_rtt_us", ctypes.c_uint32),
                ("min_rtt_us", ctypes.c_uint32), ("rtt_variance_us", ctypes.c_uint32)] + [
        (name, ctypes.c_uint64) for name in (
            "handshake_time_us", "congestion_window_bytes", "bytes_in_flight", "bytes_sent",
            "packets_sent", "bytes_received", "packets_received", "packets_lost",
            "congestion_events")] + [
        ("session_resumed", ctypes.c_int32), ("early_data_accepted", ctypes.c_int32)]


_DATA_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8),
                                  ctypes.c_size_t)
_STATE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

_P = ctypes.c_void_p
_S = ctypes.c_char_p
_SIGNATURES = {
    "tavoquic_client_new": [_S, _S, ctypes.c_int32, ctypes.POINTER(_P)],
    "tavoquic_initialize": [_P],
    "tavoquic_set_client_as_player": [_P],
    "tavoquic_set_client_as_kinect": [_P],
    "tavoquic_set_client_as_cg": [_P],
    "tavoquic_set_vv_mode": [_P, ctypes.c_int32],
    "tavoquic_set_certificate_validation": [_P, ctypes.c_int32],
    "tavoquic_set_ca_certificate_file": [_P, _S],
    "tavoquic_set_congestion_control": [_P, _S],
    "tavoquic_set_qlog_directory": [_P, _S],
    "tavoquic_set_key_log_file": [_P, _S],
    "tavoquic_set_session_resumption": [_P, ctypes.c_int32],
    "tavoquic_set_session_ticket_file": [_P, _S],
    "tavoquic_set_reconnect": [_P, ctypes.c_int32, ctypes.c_uint32],
    "tavoquic_set_connection_state_callback": [_P, _STATE_CALLBACK, _P],
    "tavoquic_set_tcp_timeout": [_P, ctypes.c_uint32],
    "tavoquic_is_connected": [_P, ctypes.POINTER(ctypes.c_int32)],
    "tavoquic_has_connection": [_P, ctypes.POINTER(ctypes.c_int32)],
    "tavoquic_get_connection_statistics": [_P, ctypes.POINTER(_ConnectionStatistics)],
    "tavoquic_get_stream_size": [_P, ctypes.POINTER(ctypes.c_uint64)],
    "tavoquic_get_num_quic_connections": [_P, ctypes.POINTER(ctypes.c_uint32)],
    "tavoquic_close_connections": [_P],
    "tavoquic_connect": [_P, _S, ctypes.c_uint16],
    "tavoquic_send": [_P, _S, ctypes.c_size_t, ctypes.c_int32, _S],
    "tavoquic_send_unnamed": [_P, _S, ctypes.c_size_t, ctypes.c_int32],
    "tavoquic_set_send_queue_limit": [_P, _S, ctypes.c_uint64, ctypes.c_int],
    "tavoquic_set_stream_deadline": [_P, _S, ctypes.c_int64],
    "tavoquic_set_stream_priority": [_P, _S, ctypes.c_uint16],
    "tavoquic_get_queued_bytes": [_P, _S, ctypes.POINTER(ctypes.c_uint64)],
    "tavoquic_get_stream_counters": [_P, _S, ctypes.POINTER(_StreamCounters)],
    "tavoquic_set_receive_limit": [_P, ctypes.c_uint64],
    "tavoquic_send_datagram": [_P, _S, ctypes.c_size_t],
    "tavoquic_get_max_datagram_size": [_P, ctypes.POINTER(ctypes.c_uint64)],
    "tavoquic_register_datagram_callback": [_P, _DATA_CALLBACK, _P],
    "tavoquic_register_callback": [_P, _S, _DATA_CALLBACK, _P],
    "tavoquic_set_test_callback": [_P, _DATA_CALLBACK, _P],
    "tavoquic_open_stream": [_P, _S],
    "tavoquic_close_stream": [_P, _S],
    "tavoquic_get_content_infos": [_P, _S, ctypes.c_uint16, ctypes.POINTER(_P)],
    "tavoquic_http_get": [_P, _S, _S, ctypes.c_uint16, _S, ctypes.POINTER(_P)],
    "tavoquic_http_post": [_P, _S, _S, ctypes.c_uint16, _S, _S, ctypes.POINTER(_P)],
}


def _load():
    lib = ctypes.CDLL(os.environ.get("TAVOQUIC_LIBRARY", "libTavoQuicClientLib.so.1"))
    for name, args in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = ctypes.c_int
    lib.tavoquic_client_free.argtypes = [_P]
    lib.tavoquic_client_free.restype = None
    lib.tavoquic_string_free.argtypes = [_P]
    lib.tavoquic_string_free.restype = None
    lib.tavoquic_last_error.restype = _S
    lib.tavoquic_version.restype = _S
    lib.tavoquic_abi_version.restype = ctypes.c_uint32
    if lib.tavoquic_abi_version() != ABI_VERSION:
        raise ImportError(f"libTavoQuicClientLib has ABI {lib.tavoquic_abi_version()}, "
                          f"this binding {ABI_VERSION}")
    return lib


_lib = _load()


def version():
    return _lib.tavoquic_version().decode()


def abi_version():
    return _lib.tavoquic_abi_version()


def _text(value):
    return None if value is None else value.encode("utf-8")


def _check(status):
    if status != Status.OK:
        raise TavoQuicError(status, (_lib.tavoquic_last_error() or b"").decode("utf-8", "replace"))


def _ok_or_false(status):
    """True for OK, False for FAILED (the client refused); raises otherwise."""
    if status == Status.FAILED:
        return False
    _check(status)
    return True


def _take_string(pointer):
    try:
        return ctypes.string_at(pointer.value).decode("utf-8", "replace")
    finally:
        _lib.tavoquic_string_free(pointer)


class Client:
    """One TavoQuicClient. Use as a context manager, or call close()."""

    def __init__(self, log_dir, log_level="info", quic_enabled=True):
        handle = ctypes.c_void_p()
        _check(_lib.tavoquic_client_new(_text(log_dir), _text(log_level), int(quic_enabled),
                                        ctypes.byref(handle)))
        self._handle = handle
        # The ctypes callback objects, held for as long as native code may call them.
        self._callbacks = {}

    def close(self):
        """Closes the connections and frees the client; later calls raise."""
        if getattr(self, "_handle", None) is not None:
            _lib.tavoquic_client_free(self._handle)
            self._handle = None
            self._callbacks.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _h(self):
        if self._handle is None:
            raise TavoQuicError(Status.INVALID_ARGUMENT, "client is closed")
        return self._handle

    # Set-up, before initialize() unless said otherwise.
    def initialize(self):
        _check(_lib.tavoquic_initialize(self._h()))

    def set_role(self, role):
        """role: "player", "kinect" or "cg"."""
        calls = {"player": _lib.tavoquic_set_client_as_player,
                 "kinect": _lib.tavoquic_set_client_as_kinect,
                 "cg": _lib.tavoquic_set_client_as_cg}
        if role not in calls:
            raise ValueError(f"unknown role {role!r}")
        _check(calls[role](self._h()))

    def set_vv_mode(self, enabled):
        _check(_lib.tavoquic_set_vv_mode(self._h(), int(enabled)))

    def set_certificate_validation(self, enabled):
        _check(_lib.tavoquic_set_certificate_validation(self._h(), int(enabled)))

    def set_ca_certificate_file(self, path):
        _check(_lib.tavoquic_set_ca_certificate_file(self._h(), _text(os.fspath(path))))

    def set_congestion_control(self, name):
        _check(_lib.tavoquic_set_congestion_control(self._h(), _text(name)))

    def set_qlog_directory(self, path):
        _check(_lib.tavoquic_set_qlog_directory(self._h(), _text(path and os.fspath(path))))

    def set_key_log_file(self, path):
        _check(_lib.tavoquic_set_key_log_file(self._h(), _text(path and os.fspath(path))))

    def set_session_resumption(self, enabled):
        _check(_lib.tavoquic_set_session_resumption(self._h(), int(enabled)))

    def set_session_ticket_file(self, path):
        _check(_lib.tavoquic_set_session_ticket_file(self._h(), _text(path and os.fspath(path))))

    def set_reconnect(self, enabled, max_backoff_ms=5000):
        _check(_lib.tavoquic_set_reconnect(self._h(), int(enabled), max_backoff_ms))

    def set_tcp_timeout(self, milliseconds):
        _check(_lib.tavoquic_set_tcp_timeout(self._h(), milliseconds))

    def set_send_queue_limit(self, stream, limit_bytes, policy=OverflowPolicy.WAIT):
        _check(_lib.tavoquic_set_send_queue_limit(self._h(), _text(stream), limit_bytes,
                                                  int(policy)))

    def set_stream_deadline(self, stream, milliseconds):
        """A message still queued that long after its send is dropped; 0: none."""
        _check(_lib.tavoquic_set_stream_deadline(self._h(), _text(stream), milliseconds))

    def set_stream_priority(self, stream, priority):
        _check(_lib.tavoquic_set_stream_priority(self._h(), _text(stream), priority))

    def set_receive_limit(self, limit_bytes):
        _check(_lib.tavoquic_set_receive_limit(self._h(), limit_bytes))

    # Callbacks: each takes effect at the next connect(); None removes it.
    def _data_callback(self, key, function):
        if function is None:
            self._callbacks.pop(key, None)
            return _DATA_CALLBACK()

        def call(_user, data, size):
            try:
                function(ctypes.string_at(data, size))
            except BaseException:  # noqa: B036 - nothing may unwind into the engine
                _log.exception("tavoquic %s callback raised", key)

        self._callbacks[key] = _DATA_CALLBACK(call)
        return self._callbacks[key]

    def on_stream(self, stream, function):
        """function(bytes) for what arrives on the stream opened under that name."""
        callback = self._data_callback(("stream", stream), function)
        _check(_lib.tavoquic_register_callback(self._h(), _text(stream), callback, None))

    def on_test(self, function):
        callback = self._data_callback("test", function)
        _check(_lib.tavoquic_set_test_callback(self._h(), callback, None))

    def on_datagram(self, function):
        callback = self._data_callback("datagram", function)
        _check(_lib.tavoquic_register_datagram_callback(self._h(), callback, None))

    def on_state(self, function):
        """function(ConnectionState, reason: str), on the client's own thread."""
        if function is None:
            self._callbacks.pop("state", None)
            callback = _STATE_CALLBACK()
        else:
            def call(_user, state, reason):
                try:
                    function(ConnectionState(state), (reason or b"").decode("utf-8", "replace"))
                except BaseException:  # noqa: B036
                    _log.exception("tavoquic state callback raised")

            callback = self._callbacks["state"] = _STATE_CALLBACK(call)
        _check(_lib.tavoquic_set_connection_state_callback(self._h(), callback, None))

    # The connection.
    def connect(self, host, port):
        """True once the start is under way (see is_connected), False when refused."""
        return _ok_or_false(_lib.tavoquic_connect(self._h(), _text(host), port))

    def close_connections(self):
        _check(_lib.tavoquic_close_connections(self._h()))

    def _out(self, function, kind, *args):
        value = kind()
        _check(function(self._h(), *args, ctypes.byref(value)))
        return value.value

    @property
    def is_connected(self):
        return bool(self._out(_lib.tavoquic_is_connected, ctypes.c_int32))

    @property
    def has_connection(self):
        return bool(self._out(_lib.tavoquic_has_connection, ctypes.c_int32))

    @property
    def stream_size(self):
        return self._out(_lib.tavoquic_get_stream_size, ctypes.c_uint64)

    @property
    def num_quic_connections(self):
        return self._out(_lib.tavoquic_get_num_quic_connections, ctypes.c_uint32)

    @property
    def max_datagram_size(self):
        return self._out(_lib.tavoquic_get_max_datagram_size, ctypes.c_uint64)

    def queued_bytes(self, stream):
        return self._out(_lib.tavoquic_get_queued_bytes, ctypes.c_uint64, _text(stream))

    def connection_statistics(self):
        """A dict of the statistics, or None without a connection."""
        stats = _ConnectionStatistics(struct_size=ctypes.sizeof(_ConnectionStatistics))
        if not _ok_or_false(_lib.tavoquic_get_connection_statistics(self._h(),
                                                                    ctypes.byref(stats))):
            return None
        return {name: getattr(stats, name) for name, _ in stats._fields_[1:]}

    def stream_counters(self, stream):
        """A dict of the stream's counters, or None without such a stream."""
        counters = _StreamCounters(struct_size=ctypes.sizeof(_StreamCounters))
        if not _ok_or_false(_lib.tavoquic_get_stream_counters(self._h(), _text(stream),
                                                              ctypes.byref(counters))):
            return None
        return {name: getattr(counters, name) for name, _ in counters._fields_[2:]}

    # Streams and sends: False where the client refused (see its log).
    def open_stream(self, stream):
        return _ok_or_false(_lib.tavoquic_open_stream(self._h(), _text(stream)))

    def close_stream(self, stream):
        _check(_lib.tavoquic_close_stream(self._h(), _text(stream)))

    def send(self, data, stream=None, type=0):
        """Queues bytes on the named stream, or on a new stream of their own without a name."""
        data = bytes(data)
        if stream is None:
            return _ok_or_false(_lib.tavoquic_send_unnamed(self._h(), data, len(data), type))
        return _ok_or_false(_lib.tavoquic_send(self._h(), data, len(data), type, _text(stream)))

    def send_datagram(self, data):
        data = bytes(data)
        return _ok_or_false(_lib.tavoquic_send_datagram(self._h(), data, len(data)))

    # TCP queries; they block for the exchange.
    def content_infos(self, host, port):
        """The server's content information, or None on failure."""
        out = ctypes.c_void_p()
        if not _ok_or_false(_lib.tavoquic_get_content_infos(self._h(), _text(host), port,
                                                            ctypes.byref(out))):
            return None
        return _take_string(out)

    def http_get(self, host, path, port, query=None):
        out = ctypes.c_void_p()
        _check(_lib.tavoquic_http_get(self._h(), _text(host), _text(path), port, _text(query),
                                      ctypes.byref(out)))
        return _take_string(out)

    def http_post(self, host, path, port, body=None, content_type=None):
        out = ctypes.c_void_p()
        _check(_lib.tavoquic_http_post(self._h(), _text(host), _text(path), port, _text(body),
                                       _text(content_type), ctypes.byref(out)))
        return _take_string(out)
