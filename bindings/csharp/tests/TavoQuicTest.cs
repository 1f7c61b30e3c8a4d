// The C# binding against the reference server (started by with_server.sh,
// which passes TAVO_QUIC_PORT and TAVO_CA_FILE): an echo byte-exact, the
// state callback, the counters and the statuses of bad arguments. Exits 0
// when every check holds.
using System;
using System.Collections.Generic;
using System.IO;
using System.Threading;
using TavoQuic;

static class TavoQuicTest {
  static int failures;

  static void Check(bool condition, string what) {
    if (condition) return;
    Console.Error.WriteLine("check failed: " + what);
    ++failures;
  }

  static bool Eventually(Func<bool> condition, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (condition()) return true;
      Thread.Sleep(10);
    }
    return condition();
  }

  static Status StatusOf(Action call) {
    try {
      call();
      return Status.Ok;
    } catch (TavoQuicException e) {
      return e.Status;
    }
  }

  static void BadArguments() {
    Check(Native.tavoquic_initialize(IntPtr.Zero) == Status.InvalidArgument, "NULL handle");
    Check(Native.FromUtf8(Native.tavoquic_last_error()).Contains("tavoquic_initialize"), "last error");
    Check(Native.tavoquic_send(IntPtr.Zero, IntPtr.Zero, new UIntPtr(10), 0, Native.Utf8("vid_")) ==
          Status.InvalidArgument, "NULL buffer with a size");
    using (var client = new TavoQuicClient("cs-logs")) {
      Check(Native.tavoquic_send_datagram(IntPtr.Zero, IntPtr.Zero, new UIntPtr(10)) == Status.InvalidArgument,
            "datagram NULL buffer");
      Check(StatusOf(() => client.OpenStream(new string('n', 256))) == Status.TooLong, "long name");
      Check(StatusOf(() => client.SetCongestionControl("vegas")) == Status.InvalidArgument, "unknown cc");
      Check(StatusOf(() => client.SetSendQueueLimit("vid_", 1, (OverflowPolicy)9)) == Status.InvalidArgument,
            "unknown policy");
      Check(StatusOf(() => client.SetStreamDeadline("vid_", -1)) == Status.InvalidArgument,
            "negative deadline");
      client.SetStreamDeadline("vid_", long.MaxValue);
      Check(!client.Send(new byte[] {1}, "vid_"), "send before initialize refused");
    }
  }

  static void Echo(ushort port, string caFile) {
    var states = new List<ConnectionState>();
    var received = new MemoryStream();
    using (var client = new TavoQuicClient("cs-logs")) {
      client.SetClientAsKinect();
      client.SetCaCertificateFile(caFile);
      client.Initialize();
      client.SetConnectionStateCallback((state, why) => { lock (states) states.Add(state); });
      client.RegisterCallback("vid_", data => { lock (received) received.Write(data, 0, data.Length); });
      Check(client.Connect("localhost", port), "connect");
      Check(Eventually(() => client.IsConnected), "connected");
      Check(client.OpenStream("vid_"), "open vid_");

      var sent = new MemoryStream();
      sent.Write(new byte[] {(byte)'v', (byte)'i', (byte)'d', (byte)'_'}, 0, 4);
      const int messages = 200;
      for (int i = 0; i < messages; ++i) {
        var message = new byte[1 + (i * 7919) % 30000];
        for (int k = 0; k < message.Length; ++k) message[k] = (byte)((sent.Length + k) * 131 >> 3);
        Check(client.Send(message, "vid_"), "send " + i);
        sent.Write(message, 0, message.Length);
      }
      Check(Eventually(() => { lock (received) return received.Length >= sent.Length; }), "echo complete");
      lock (received) {
        byte[] got = received.ToArray(), want = sent.ToArray();
        bool same = got.Length == want.Length;
        for (int k = 0; same && k < got.Length; ++k) same = got[k] == want[k];
        Check(same, "echo byte-exact (" + got.Length + " of " + want.Length + " bytes)");
      }

      StreamCounters counters = default(StreamCounters);
      Check(Eventually(() => client.TryGetStreamCounters("vid_", out counters) &&
                             counters.BytesAcked >= (ulong)(sent.Length - 4)), "all acknowledged");
      Check(counters.MessagesSent == messages, "messages sent " + counters.MessagesSent);
      Check(counters.BytesSent == (ulong)(sent.Length - 4), "bytes sent");
      Check(!client.TryGetStreamCounters("colr", out counters), "no counters without the stream");
      ConnectionStatistics stats;
      Check(client.TryGetConnectionStatistics(out stats) && stats.PacketsSent > 0 && stats.SmoothedRttUs > 0,
            "statistics");
      client.CloseConnections();
    }
    lock (states) {
      Check(states.Count >= 3 && states[0] == ConnectionState.Connecting &&
            states.Contains(ConnectionState.Connected) && states[states.Count - 1] == ConnectionState.Closed,
            "states " + string.Join(",", states));
    }
  }

  static int Main() {
    Check(TavoQuicClient.Version == "0.1.0", "version");
    BadArguments();
    string port = Environment.GetEnvironmentVariable("TAVO_QUIC_PORT");
    string caFile = Environment.GetEnvironmentVariable("TAVO_CA_FILE");
    if (port == null || caFile == null) {
      Console.Error.WriteLine("TAVO_QUIC_PORT and TAVO_CA_FILE must be set");
      return 1;
    }
    Echo(ushort.Parse(port), caFile);
    GC.Collect();
    GC.WaitForPendingFinalizers();
    if (failures > 0) Console.Error.WriteLine(failures + " checks failed");
    return failures == 0 ? 0 : 1;
  }
}
