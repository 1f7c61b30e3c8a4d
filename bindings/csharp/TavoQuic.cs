// TavoQuicClientLib for C# hosts (Unity with Mono or IL2CPP, Mono, .NET):
// P/Invoke declarations over the C interface (tavoquic.h) and TavoQuicClient,
// an IDisposable wrapper with .NET names. One file: drop it into a project
// next to the native plugin libTavoQuicClientLib.so.
//
// Data: received bytes are handed to the callbacks as a byte[] copy, which
// the callback may keep. Send takes a byte[] (or a segment of one); the
// native side copies it before returning.
//
// Threads: stream and datagram callbacks run on the QUIC engine's threads,
// the state callback on a thread of the client's own; none is Unity's main
// thread, so hand work to it through a queue. An exception thrown by a
// callback is caught and written to Console.Error: it never unwinds into
// native code. Never Dispose the client from inside one of its callbacks.
//
// Lifetime: the wrapper keeps every callback reachable (static thunks, and a
// GCHandle per registered delegate passed as the native user pointer) until
// Dispose, which frees the native client first. Dispose the client: the
// GCHandles keep its callbacks alive until then.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

#if !UNITY_5_3_OR_NEWER
namespace AOT {
// IL2CPP compiles a reverse P/Invoke only for static methods marked with an
// attribute of this name; Unity defines it, other runtimes get this one.
[AttributeUsage(AttributeTargets.Method)]
public sealed class MonoPInvokeCallbackAttribute : Attribute {
  public MonoPInvokeCallbackAttribute(Type type) {}
}
}
#endif

namespace TavoQuic {

public enum Status { Ok = 0, InvalidArgument = 1, TooLong = 2, Failed = 3, NoMemory = 4, Internal = 5 }

public enum OverflowPolicy { Wait = 0, Refuse = 1, DropOldest = 2 }

public enum ConnectionState { Connecting = 0, Connected = 1, Reconnecting = 2, Closed = 3 }

[StructLayout(LayoutKind.Sequential)]
public struct StreamCounters {
  public uint StructSize;
  public uint Reserved;
  public ulong MessagesSent;
  public ulong BytesSent;
  public ulong MessagesDropped;
  public ulong BytesDropped;
  public ulong MessagesRefused;
  public ulong BytesAcked;
  public ulong BytesQueued;
}

[StructLayout(LayoutKind.Sequential)]
public struct ConnectionStatistics {
  public uint StructSize;
  public uint SmoothedRttUs;
  public uint MinRttUs;
  public uint RttVarianceUs;
  public ulong HandshakeTimeUs;
  public ulong CongestionWindowBytes;
  public ulong BytesInFlight;
  public ulong BytesSent;
  public ulong PacketsSent;
  public ulong BytesReceived;
  public ulong PacketsReceived;
  public ulong PacketsLost;
  public ulong CongestionEvents;
  public int SessionResumed;
  public int EarlyDataAccepted;
}

// A call returned a status other than Ok (or Failed where the wrapper returns
// false); Message is tavoquic_last_error().
public class TavoQuicException : Exception {
  public readonly Status Status;
  public TavoQuicException(Status status, string message) : base(status + ": " + message) {
    Status = status;
  }
}

// The C functions one to one. Strings go as NUL-terminated UTF-8 byte arrays
// (Native.Utf8), which every runtime marshals the same way.
public static class Native {
  const string Lib = "TavoQuicClientLib";

  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void DataCallback(IntPtr user, IntPtr data, UIntPtr size);
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void StateCallback(IntPtr user, int state, IntPtr reason);

  [DllImport(Lib)] public static extern IntPtr tavoquic_version();
  [DllImport(Lib)] public static extern uint tavoquic_abi_version();
  [DllImport(Lib)] public static extern IntPtr tavoquic_last_error();
  [DllImport(Lib)] public static extern void tavoquic_string_free(IntPtr text);
  [DllImport(Lib)] public static extern Status tavoquic_client_new(byte[] logDir, byte[] logLevel, int quicEnabled, out IntPtr client);
  [DllImport(Lib)] public static extern void tavoquic_client_free(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_initialize(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_set_client_as_player(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_set_client_as_kinect(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_set_client_as_cg(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_set_vv_mode(IntPtr client, int enabled);
  [DllImport(Lib)] public static extern Status tavoquic_set_certificate_validation(IntPtr client, int enabled);
  [DllImport(Lib)] public static extern Status tavoquic_set_ca_certificate_file(IntPtr client, byte[] path);
  [DllImport(Lib)] public static extern Status tavoquic_set_congestion_control(IntPtr client, byte[] name);
  [DllImport(Lib)] public static extern Status tavoquic_set_qlog_directory(IntPtr client, byte[] dir);
  [DllImport(Lib)] public static extern Status tavoquic_set_key_log_file(IntPtr client, byte[] path);
  [DllImport(Lib)] public static extern Status tavoquic_set_session_resumption(IntPtr client, int enabled);
  [DllImport(Lib)] public static extern Status tavoquic_set_session_ticket_file(IntPtr client, byte[] path);
  [DllImport(Lib)] public static extern Status tavoquic_set_reconnect(IntPtr client, int enabled, uint maxBackoffMs);
  [DllImport(Lib)] public static extern Status tavoquic_set_connection_state_callback(IntPtr client, StateCallback callback, IntPtr user);
  [DllImport(Lib)] public static extern Status tavoquic_set_tcp_timeout(IntPtr client, uint milliseconds);
  [DllImport(Lib)] public static extern Status tavoquic_is_connected(IntPtr client, out int connected);
  [DllImport(Lib)] public static extern Status tavoquic_has_connection(IntPtr client, out int present);
  [DllImport(Lib)] public static extern Status tavoquic_get_connection_statistics(IntPtr client, ref ConnectionStatistics stats);
  [DllImport(Lib)] public static extern Status tavoquic_get_stream_size(IntPtr client, out ulong count);
  [DllImport(Lib)] public static extern Status tavoquic_get_num_quic_connections(IntPtr client, out uint count);
  [DllImport(Lib)] public static extern Status tavoquic_close_connections(IntPtr client);
  [DllImport(Lib)] public static extern Status tavoquic_connect(IntPtr client, byte[] host, ushort port);
  [DllImport(Lib)] public static extern Status tavoquic_send(IntPtr client, IntPtr data, UIntPtr size, int type, byte[] streamName);
  [DllImport(Lib)] public static extern Status tavoquic_send_unnamed(IntPtr client, IntPtr data, UIntPtr size, int type);
  [DllImport(Lib)] public static extern Status tavoquic_set_send_queue_limit(IntPtr client, byte[] streamName, ulong bytes, OverflowPolicy policy);
  [DllImport(Lib)] public static extern Status tavoquic_set_stream_deadline(IntPtr client, byte[] streamName, long milliseconds);
  [DllImport(Lib)] public static extern Status tavoquic_set_stream_priority(IntPtr client, byte[] streamName, ushort priority);
  [DllImport(Lib)] public static extern Status tavoquic_get_queued_bytes(IntPtr client, byte[] streamName, out ulong bytes);
  [DllImport(Lib)] public static extern Status tavoquic_get_stream_counters(IntPtr client, byte[] streamName, ref StreamCounters counters);
  [DllImport(Lib)] public static extern Status tavoquic_set_receive_limit(IntPtr client, ulong bytes);
  [DllImport(Lib)] public static extern Status tavoquic_send_datagram(IntPtr client, IntPtr data, UIntPtr size);
  [DllImport(Lib)] public static extern Status tavoquic_get_max_datagram_size(IntPtr client, out ulong size);
  [DllImport(Lib)] public static extern Status tavoquic_register_datagram_callback(IntPtr client, DataCallback callback, IntPtr user);
  [DllImport(Lib)] public static extern Status tavoquic_register_callback(IntPtr client, byte[] streamName, DataCallback callback, IntPtr user);
  [DllImport(Lib)] public static extern Status tavoquic_set_test_callback(IntPtr client, DataCallback callback, IntPtr user);
  [DllImport(Lib)] public static extern Status tavoquic_open_stream(IntPtr client, byte[] streamName);
  [DllImport(Lib)] public static extern Status tavoquic_close_stream(IntPtr client, byte[] streamName);
  [DllImport(Lib)] public static extern Status tavoquic_get_content_infos(IntPtr client, byte[] host, ushort port, out IntPtr text);
  [DllImport(Lib)] public static extern Status tavoquic_http_get(IntPtr client, byte[] host, byte[] path, ushort port, byte[] query, out IntPtr text);
  [DllImport(Lib)] public static extern Status tavoquic_http_post(IntPtr client, byte[] host, byte[] path, ushort port, byte[] body, byte[] contentType, out IntPtr text);

  public static byte[] Utf8(string text) {
    return text == null ? null : Encoding.UTF8.GetBytes(text + "\0");
  }

  public static string FromUtf8(IntPtr text) {
    if (text == IntPtr.Zero) return null;
    int length = 0;
    while (Marshal.ReadByte(text, length) != 0) ++length;
    var bytes = new byte[length];
    Marshal.Copy(text, bytes, 0, length);
    return Encoding.UTF8.GetString(bytes);
  }
}

public sealed class TavoQuicClient : IDisposable {
  public const uint AbiVersion = 1;

  IntPtr handle;
  // The GCHandles passed as user pointers, by slot ("stream:vid_", "state",
  // ...); freed once the native client is gone, or when a slot is replaced
  // after the native side let go of it (at the next Connect).
  readonly Dictionary<string, GCHandle> callbacks = new Dictionary<string, GCHandle>();
  readonly List<GCHandle> retired = new List<GCHandle>();

  // Static thunks: one delegate each for the process's life, so the GC never
  // collects what native code calls.
  static readonly Native.DataCallback DataThunk = OnData;
  static readonly Native.StateCallback StateThunk = OnState;

  public static string Version { get { return Native.FromUtf8(Native.tavoquic_version()); } }

  public TavoQuicClient(string logDir, string logLevel = "info", bool quicEnabled = true) {
    if (Native.tavoquic_abi_version() != AbiVersion)
      throw new TavoQuicException(Status.Failed, "native library has another ABI version");
    Check(Native.tavoquic_client_new(Native.Utf8(logDir), Native.Utf8(logLevel), quicEnabled ? 1 : 0, out handle));
  }

  ~TavoQuicClient() { Release(); }

  public void Dispose() {
    Release();
    GC.SuppressFinalize(this);
  }

  void Release() {
    if (handle == IntPtr.Zero) return;
    Native.tavoquic_client_free(handle);
    handle = IntPtr.Zero;
    foreach (var h in callbacks.Values) h.Free();
    foreach (var h in retired) h.Free();
    callbacks.Clear();
    retired.Clear();
  }

  IntPtr H {
    get {
      if (handle == IntPtr.Zero) throw new ObjectDisposedException("TavoQuicClient");
      return handle;
    }
  }

  static void Check(Status status) {
    if (status != Status.Ok)
      throw new TavoQuicException(status, Native.FromUtf8(Native.tavoquic_last_error()));
  }

  // True for Ok, false for Failed (the client refused; see its log); throws otherwise.
  static bool OkOrFalse(Status status) {
    if (status == Status.Failed) return false;
    Check(status);
    return true;
  }

  [AOT.MonoPInvokeCallback(typeof(Native.DataCallback))]
  static void OnData(IntPtr user, IntPtr data, UIntPtr size) {
    try {
      var callback = (Action<byte[]>)GCHandle.FromIntPtr(user).Target;
      var copy = new byte[(long)size.ToUInt64()];
      if (copy.Length > 0) Marshal.Copy(data, copy, 0, copy.Length);
      callback(copy);
    } catch (Exception e) {
      Console.Error.WriteLine("TavoQuic: a data callback threw: " + e);
    }
  }

  [AOT.MonoPInvokeCallback(typeof(Native.StateCallback))]
  static void OnState(IntPtr user, int state, IntPtr reason) {
    try {
      var callback = (Action<ConnectionState, string>)GCHandle.FromIntPtr(user).Target;
      callback((ConnectionState)state, Native.FromUtf8(reason));
    } catch (Exception e) {
      Console.Error.WriteLine("TavoQuic: the state callback threw: " + e);
    }
  }

  // The user pointer for a slot's new delegate (zero for none); the old one
  // stays allocated until Dispose, since native code may still hold it.
  IntPtr Keep(string slot, Delegate callback) {
    GCHandle old;
    if (callbacks.TryGetValue(slot, out old)) {
      retired.Add(old);
      callbacks.Remove(slot);
    }
    if (callback == null) return IntPtr.Zero;
    var h = GCHandle.Alloc(callback);
    callbacks[slot] = h;
    return GCHandle.ToIntPtr(h);
  }

  public void Initialize() { Check(Native.tavoquic_initialize(H)); }
  public void SetClientAsPlayer() { Check(Native.tavoquic_set_client_as_player(H)); }
  public void SetClientAsKinect() { Check(Native.tavoquic_set_client_as_kinect(H)); }
  public void SetClientAsCG() { Check(Native.tavoquic_set_client_as_cg(H)); }
  public void SetVVMode(bool enabled) { Check(Native.tavoquic_set_vv_mode(H, enabled ? 1 : 0)); }
  public void SetCertificateValidation(bool enabled) { Check(Native.tavoquic_set_certificate_validation(H, enabled ? 1 : 0)); }
  public void SetCaCertificateFile(string path) { Check(Native.tavoquic_set_ca_certificate_file(H, Native.Utf8(path))); }
  public void SetCongestionControl(string name) { Check(Native.tavoquic_set_congestion_control(H, Native.Utf8(name))); }
  public void SetQlogDirectory(string dir) { Check(Native.tavoquic_set_qlog_directory(H, Native.Utf8(dir))); }
  public void SetKeyLogFile(string path) { Check(Native.tavoquic_set_key_log_file(H, Native.Utf8(path))); }
  public void SetSessionResumption(bool enabled) { Check(Native.tavoquic_set_session_resumption(H, enabled ? 1 : 0)); }
  public void SetSessionTicketFile(string path) { Check(Native.tavoquic_set_session_ticket_file(H, Native.Utf8(path))); }
  public void SetReconnect(bool enabled, uint maxBackoffMs) { Check(Native.tavoquic_set_reconnect(H, enabled ? 1 : 0, maxBackoffMs)); }
  public void SetTcpTimeout(uint milliseconds) { Check(Native.tavoquic_set_tcp_timeout(H, milliseconds)); }
  public void SetSendQueueLimit(string streamName, ulong bytes, OverflowPolicy policy) {
    Check(Native.tavoquic_set_send_queue_limit(H, Native.Utf8(streamName), bytes, policy));
  }
  // A message still queued that long after its send is dropped; 0: none.
  public void SetStreamDeadline(string streamName, long milliseconds) {
    Check(Native.tavoquic_set_stream_deadline(H, Native.Utf8(streamName), milliseconds));
  }
  public void SetStreamPriority(string streamName, ushort priority) {
    Check(Native.tavoquic_set_stream_priority(H, Native.Utf8(streamName), priority));
  }
  public void SetReceiveLimit(ulong bytes) { Check(Native.tavoquic_set_receive_limit(H, bytes)); }

  // Callbacks: each takes effect at the next Connect; null removes it.
  public void SetConnectionStateCallback(Action<ConnectionState, string> callback) {
    IntPtr user = Keep("state", callback);
    Check(Native.tavoquic_set_connection_state_callback(H, callback == null ? null : StateThunk, user));
  }
  public void RegisterCallback(string streamName, Action<byte[]> callback) {
    if (streamName == null) throw new ArgumentNullException("streamName");
    IntPtr user = Keep("stream:" + streamName, callback);
    Check(Native.tavoquic_register_callback(H, Native.Utf8(streamName), callback == null ? null : DataThunk, user));
  }
  public void SetTestCallback(Action<byte[]> callback) {
    IntPtr user = Keep("test", callback);
    Check(Native.tavoquic_set_test_callback(H, callback == null ? null : DataThunk, user));
  }
  public void RegisterDatagramCallback(Action<byte[]> callback) {
    IntPtr user = Keep("datagram", callback);
    Check(Native.tavoquic_register_datagram_callback(H, callback == null ? null : DataThunk, user));
  }

  public bool Connect(string host, ushort port) { return OkOrFalse(Native.tavoquic_connect(H, Native.Utf8(host), port)); }
  public void CloseConnections() { Check(Native.tavoquic_close_connections(H)); }
  public bool IsConnected { get { int v; Check(Native.tavoquic_is_connected(H, out v)); return v != 0; } }
  public bool HasConnection { get { int v; Check(Native.tavoquic_has_connection(H, out v)); return v != 0; } }
  public ulong StreamSize { get { ulong v; Check(Native.tavoquic_get_stream_size(H, out v)); return v; } }
  public uint NumQuicConnections { get { uint v; Check(Native.tavoquic_get_num_quic_connections(H, out v)); return v; } }
  public ulong MaxDatagramSize { get { ulong v; Check(Native.tavoquic_get_max_datagram_size(H, out v)); return v; } }
  public ulong GetQueuedBytes(string streamName) {
    ulong v;
    Check(Native.tavoquic_get_queued_bytes(H, Native.Utf8(streamName), out v));
    return v;
  }
  // False without a connection or such a stream.
  public bool TryGetStreamCounters(string streamName, out StreamCounters counters) {
    counters = new StreamCounters { StructSize = (uint)Marshal.SizeOf(typeof(StreamCounters)) };
    return OkOrFalse(Native.tavoquic_get_stream_counters(H, Native.Utf8(streamName), ref counters));
  }
  // False without a connection.
  public bool TryGetConnectionStatistics(out ConnectionStatistics stats) {
    stats = new ConnectionStatistics { StructSize = (uint)Marshal.SizeOf(typeof(ConnectionStatistics)) };
    return OkOrFalse(Native.tavoquic_get_connection_statistics(H, ref stats));
  }

  public bool OpenStream(string streamName) { return OkOrFalse(Native.tavoquic_open_stream(H, Native.Utf8(streamName))); }
  public void CloseStream(string streamName) { Check(Native.tavoquic_close_stream(H, Native.Utf8(streamName))); }

  // Sends count bytes of data from offset on the named stream (null: on a new
  // stream of their own); copied before this returns. False when the client
  // refused (see its log); may block under OverflowPolicy.Wait.
  public bool Send(byte[] data, int offset, int count, int type, string streamName) {
    if (data == null) throw new ArgumentNullException("data");
    if (offset < 0 || count < 0 || offset > data.Length - count) throw new ArgumentOutOfRangeException("count");
    var pin = GCHandle.Alloc(data, GCHandleType.Pinned);
    try {
      IntPtr at = Marshal.UnsafeAddrOfPinnedArrayElement(data, offset);
      var size = new UIntPtr((uint)count);
      return OkOrFalse(streamName == null ? Native.tavoquic_send_unnamed(H, at, size, type)
                                          : Native.tavoquic_send(H, at, size, type, Native.Utf8(streamName)));
    } finally {
      pin.Free();
    }
  }
  public bool Send(byte[] data, string streamName, int type = 0) {
    return Send(data, 0, data == null ? 0 : data.Length, type, streamName);
  }
  public bool SendDatagram(byte[] data) {
    if (data == null) throw new ArgumentNullException("data");
    var pin = GCHandle.Alloc(data, GCHandleType.Pinned);
    try {
      IntPtr at = data.Length == 0 ? IntPtr.Zero : Marshal.UnsafeAddrOfPinnedArrayElement(data, 0);
      return OkOrFalse(Native.tavoquic_send_datagram(H, at, new UIntPtr((uint)data.Length)));
    } finally {
      pin.Free();
    }
  }

  // The content server's answer, or null on failure; blocks for the exchange.
  public string GetContentInfos(string host, ushort port) {
    IntPtr text;
    if (!OkOrFalse(Native.tavoquic_get_content_infos(H, Native.Utf8(host), port, out text))) return null;
    return TakeString(text);
  }
  public string HttpGet(string host, string path, ushort port, string query = null) {
    IntPtr text;
    Check(Native.tavoquic_http_get(H, Native.Utf8(host), Native.Utf8(path), port, Native.Utf8(query), out text));
    return TakeString(text);
  }
  public string HttpPost(string host, string path, ushort port, string body, string contentType) {
    IntPtr text;
    Check(Native.tavoquic_http_post(H, Native.Utf8(host), Native.Utf8(path), port, Native.Utf8(body),
                                    Native.Utf8(contentType), out text));
    return TakeString(text);
  }

  static string TakeString(IntPtr text) {
    try {
      return Native.FromUtf8(text);
    } finally {
      Native.tavoquic_string_free(text);
    }
  }
}

}  // namespace TavoQuic
