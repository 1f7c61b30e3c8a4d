"""The Python binding against the reference server."""

import logging
import struct
import threading

import pytest

import tavoquic
from tavoquic import ConnectionState, OverflowPolicy, Status, TavoQuicError

from conftest import eventually


class Inbox:
    """What a callback received, joined, under a lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.data = bytearray()
        self.calls = 0

    def __call__(self, data):
        assert isinstance(data, bytes)
        with self.lock:
            self.data += data
            self.calls += 1

    def bytes(self):
        with self.lock:
            return bytes(self.data)


def connected(client, server, streams=("vid_",), **callbacks):
    inbox = {name: Inbox() for name in streams}
    for name in streams:
        client.on_stream(name, inbox[name])
    assert client.connect("localhost", server.quic_port)
    assert eventually(lambda: client.is_connected)
    for name in streams:
        assert client.open_stream(name)
    return inbox


def tagged(index, size):
    """A message that says which it is: index and size, then filler."""
    head = struct.pack("<II", index, size)
    return head + bytes((index + k) & 0xFF for k in range(size - len(head)))


def parse(stream):
    """The indexes of the tagged messages in an echoed stream, checking each whole."""
    indexes, at = [], 0
    while at < len(stream):
        index, size = struct.unpack_from("<II", stream, at)
        assert stream[at:at + size] == tagged(index, size)
        indexes.append(index)
        at += size
    return indexes


def test_echo_is_byte_exact_and_counted(server, make_client):
    client = make_client(server)
    inbox = connected(client, server, ("vid_", "imu_"))
    sent = {"vid_": b"", "imu_": b""}
    for i in range(300):
        for name, size in (("vid_", 1 + (i * 7919) % 30000), ("imu_", 64)):
            message = tagged(i, max(size, 8))
            assert client.send(message, name)
            sent[name] += message
    for name in sent:
        want = name.encode() + sent[name]
        assert eventually(lambda: len(inbox[name].bytes()) >= len(want)), name
        assert inbox[name].bytes() == want
    assert eventually(lambda: client.stream_counters("vid_")["bytes_acked"] >= len(sent["vid_"]))
    counters = client.stream_counters("vid_")
    assert counters["messages_sent"] == 300 and counters["bytes_sent"] == len(sent["vid_"])
    assert client.stream_counters("colr") is None
    stats = client.connection_statistics()
    assert stats["packets_sent"] > 0 and stats["smoothed_rtt_us"] > 0
    assert client.stream_size == 2


@pytest.mark.parametrize("policy", [OverflowPolicy.REFUSE, OverflowPolicy.DROP_OLDEST])
def test_overflow_policy_keeps_whole_messages_in_order(server, make_client, policy):
    client = make_client(server)
    client.set_send_queue_limit("vid_", 20000, policy)
    inbox = connected(client, server)
    messages = [tagged(i, 9000) for i in range(400)]
    accepted = [i for i, message in enumerate(messages) if client.send(message, "vid_")]
    counters = client.stream_counters("vid_")
    if policy == OverflowPolicy.REFUSE:
        assert len(accepted) < 400 and counters["messages_refused"] == 400 - len(accepted)
        expected = accepted
    else:
        assert len(accepted) == 400
    assert eventually(lambda: client.queued_bytes("vid_") == 0)
    counters = client.stream_counters("vid_")
    assert eventually(lambda: len(inbox["vid_"].bytes()) >= 4 + counters["bytes_sent"])
    arrived = parse(inbox["vid_"].bytes()[4:])
    if policy == OverflowPolicy.DROP_OLDEST:
        assert counters["messages_dropped"] > 0
        assert len(arrived) == 400 - counters["messages_dropped"]
        assert arrived == sorted(arrived) and arrived[-1] == 399
    else:
        assert arrived == expected


def test_reconnect_reports_states_and_streams_again(start_server, make_client):
    server = start_server("--close-after-ms", "400")
    client = make_client(server)
    client.set_reconnect(True, 200)
    states = []
    client.on_state(lambda state, why: states.append(state))
    inbox = connected(client, server)
    assert eventually(lambda: states.count(ConnectionState.CONNECTED) >= 2)
    assert ConnectionState.RECONNECTING in states
    assert eventually(lambda: client.is_connected)
    assert client.send(b"after the drop", "vid_")
    assert eventually(lambda: inbox["vid_"].bytes().endswith(b"after the drop"))
    client.close_connections()
    assert eventually(lambda: states[-1] == ConnectionState.CLOSED)


def test_content_information(server, make_client):
    client = make_client(server)
    info = client.content_infos("127.0.0.1", server.content_port)
    assert "TavoQuic reference server" in info
    assert client.content_infos("127.0.0.1", 1) is None


def test_a_callback_that_raises_is_logged_and_the_stream_goes_on(server, make_client, caplog):
    client = make_client(server)
    seen = Inbox()

    def raising(data):
        seen(data)
        raise RuntimeError("host bug")

    client.on_stream("vid_", raising)
    assert client.connect("localhost", server.quic_port)
    assert eventually(lambda: client.is_connected)
    assert client.open_stream("vid_")
    with caplog.at_level(logging.ERROR, logger="tavoquic"):
        for i in range(3):
            assert client.send(tagged(i, 100), "vid_")
        assert eventually(lambda: len(seen.bytes()) >= 4 + 300)
    assert seen.bytes()[4:] == b"".join(tagged(i, 100) for i in range(3))
    assert any(r.exc_info and "host bug" in str(r.exc_info[1]) for r in caplog.records)
    assert client.is_connected


@pytest.mark.parametrize("call, status", [
    (lambda c: c.open_stream("x" * 256), Status.TOO_LONG),
    (lambda c: c.set_congestion_control("vegas"), Status.INVALID_ARGUMENT),
    (lambda c: c.set_send_queue_limit("vid_", 1, 9), Status.INVALID_ARGUMENT),
    (lambda c: c.set_stream_deadline("vid_", -5), Status.INVALID_ARGUMENT),
    (lambda c: c.initialize() or c.initialize(), Status.FAILED),
])
def test_bad_arguments_raise_with_status(tmp_path, call, status):
    with tavoquic.Client(str(tmp_path / "logs")) as client:
        with pytest.raises(TavoQuicError) as error:
            call(client)
        assert error.value.status == status
    with pytest.raises(TavoQuicError):
        client.connect("localhost", 1)
