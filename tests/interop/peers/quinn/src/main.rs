//! A QUIC peer on quinn for interop runs against the client library (server
//! mode) and against the bundled reference server (client mode). The command
//! line and the JSON lines it prints are shared with the other peers; see
//! tests/interop/peers/README.md.
//!
//! Everything runs on one current-thread tokio runtime, so the shared tallies
//! are only ever touched by one thread at a time; the mutexes are there for
//! Rust's sake, not for contention.

use std::any::Any;
use std::cell::Cell;
use std::collections::BTreeMap;
use std::fs::File;
use std::io::{BufReader, Write};
use std::net::SocketAddr;
use std::sync::atomic::{AtomicBool, AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::{Duration, SystemTime};

use quinn::{Connecting, Connection, ConnectionError, Endpoint, RecvStream, SendStream, VarInt};
use quinn::crypto;
use quinn_proto::transport_parameters::TransportParameters;
use quinn_proto::{ConnectionId, Side, TransportError};
use rustls::server::StoresServerSessions;

const SERVER_ALPNS: [&str; 3] = ["player", "kinect", "cg"];

const HELP: &str = "\
tavo_peer_quinn server --listen ADDR --cert CERT.pem --key KEY.pem [--mode echo|sink]
                [--no-tickets] [--early-data] [--close-after-ms N]
                [--reset-stream-after-bytes N] [--datagrams] [--retry]
tavo_peer_quinn client --connect ADDR --ca CA.pem --server-name NAME --alpn ALPN
                [--bytes N] [--connections K] [--early-data]

Server: prints `LISTENING <port>`, then one JSON line per finished connection.
  \"resumed\": rustls took a session ticket while reading the ClientHello;
  \"early_data\": rustls accepted 0-RTT (quinn 0.9 reports neither to a
  server; the peer wraps rustls' sessions to see them). --retry is quinn's
  own address validation: every new connection gets a Retry.
Client: one JSON line per connection; \"resumed\" is true when the handshake
  did not check the server's certificate (TLS 1.3 resumption skips it).
  Exit code 0 only when every echo was byte-exact.
";

// ---------------------------------------------------------------- arguments

struct Args(Vec<String>);

impl Args {
    fn flag(&self, name: &str) -> bool {
        self.0.iter().any(|a| a == name)
    }
    fn value(&self, name: &str) -> Option<&str> {
        let at = self.0.iter().position(|a| a == name)?;
        self.0.get(at + 1).map(String::as_str)
    }
    fn required(&self, name: &str) -> &str {
        self.value(name).unwrap_or_else(|| fail(&format!("missing {name}")))
    }
    fn number(&self, name: &str) -> Option<u64> {
        self.value(name)
            .map(|v| v.parse().unwrap_or_else(|_| fail(&format!("{name}: not a number: {v}"))))
    }
    fn address(&self, name: &str) -> SocketAddr {
        let v = self.required(name);
        v.parse().unwrap_or_else(|_| fail(&format!("{name}: not an address: {v}")))
    }
}

fn fail(message: &str) -> ! {
    eprintln!("tavo_peer_quinn: {message}\n\n{HELP}");
    std::process::exit(2);
}

struct ServerOptions {
    sink: bool,
    tickets: bool,
    early_data: bool,
    close_after: Option<Duration>,
    reset_after: Option<u64>,
    datagrams: bool,
}

// ---------------------------------------------------------------- output

fn emit(line: String) {
    let mut out = std::io::stdout().lock();
    let _ = writeln!(out, "{line}");
    let _ = out.flush();
}

// Stream names are four arbitrary bytes: each byte is shown as the code point
// of the same value, so the JSON stays valid whatever the client sent.
fn json_string(bytes: &[u8]) -> String {
    let mut s = String::from("\"");
    for &b in bytes {
        match b {
            b'"' => s.push_str("\\\""),
            b'\\' => s.push_str("\\\\"),
            0x20..=0x7e => s.push(b as char),
            _ => s.push_str(&format!("\\u{b:04x}")),
        }
    }
    s.push('"');
    s
}

/// local: why this peer closed the connection, when it did.
fn describe_close(error: &ConnectionError, local: &str) -> String {
    match error {
        ConnectionError::ApplicationClosed(c) => format!("peer: application {}", c.error_code),
        ConnectionError::ConnectionClosed(c) => format!("peer: transport {}", c.error_code),
        ConnectionError::LocallyClosed => local.into(),
        ConnectionError::TimedOut => "idle timeout".into(),
        ConnectionError::Reset => "stateless reset".into(),
        ConnectionError::TransportError(e) => format!("local: transport {e}"),
        ConnectionError::VersionMismatch => "version mismatch".into(),
    }
}

fn alpn_of(connection: &Connection) -> String {
    connection
        .handshake_data()
        .and_then(|d| d.downcast::<quinn::crypto::rustls::HandshakeData>().ok())
        .and_then(|d| d.protocol)
        .map(|p| String::from_utf8_lossy(&p).into_owned())
        .unwrap_or_default()
}

// ---------------------------------------------------------------- TLS

fn load_certs(path: &str) -> Vec<rustls::Certificate> {
    let file = File::open(path).unwrap_or_else(|e| fail(&format!("{path}: {e}")));
    let certs = rustls_pemfile::certs(&mut BufReader::new(file))
        .unwrap_or_else(|e| fail(&format!("{path}: {e}")));
    if certs.is_empty() {
        fail(&format!("{path}: no certificate"));
    }
    certs.into_iter().map(rustls::Certificate).collect()
}

fn load_key(path: &str) -> rustls::PrivateKey {
    let file = File::open(path).unwrap_or_else(|e| fail(&format!("{path}: {e}")));
    let mut reader = BufReader::new(file);
    loop {
        match rustls_pemfile::read_one(&mut reader) {
            Ok(Some(rustls_pemfile::Item::PKCS8Key(k)))
            | Ok(Some(rustls_pemfile::Item::RSAKey(k))) => return rustls::PrivateKey(k),
            Ok(Some(rustls_pemfile::Item::ECKey(k))) => {
                return rustls::PrivateKey(
                    sec1_to_pkcs8(&k).unwrap_or_else(|| fail(&format!("{path}: unknown curve"))),
                )
            }
            Ok(Some(_)) => continue,
            Ok(None) => fail(&format!("{path}: no private key")),
            Err(e) => fail(&format!("{path}: {e}")),
        }
    }
}

fn der(tag: u8, content: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    let length = content.len().to_be_bytes();
    let skip = length.iter().take_while(|&&b| b == 0).count();
    if content.len() < 0x80 {
        out.push(content.len() as u8);
    } else {
        out.push(0x80 | (length.len() - skip) as u8);
        out.extend_from_slice(&length[skip..]);
    }
    out.extend_from_slice(content);
    out
}

/// The DER elements in a row, as (tag, content); None on malformed input.
fn der_elements(mut input: &[u8]) -> Option<Vec<(u8, &[u8])>> {
    let mut out = Vec::new();
    while !input.is_empty() {
        let (tag, first) = (input[0], *input.get(1)? as usize);
        let (length, header) = if first < 0x80 {
            (first, 2)
        } else {
            let bytes = input.get(2..2 + (first & 0x7f))?;
            (bytes.iter().fold(0usize, |n, &b| n << 8 | b as usize), 2 + bytes.len())
        };
        out.push((tag, input.get(header..header + length)?));
        input = &input[header + length..];
    }
    Some(out)
}

/// rustls 0.20 (through ring) reads EC keys only as PKCS#8, and strictly: the
/// scalar exactly as long as the curve's order. The reference server writes
/// SEC1 ("EC PRIVATE KEY") with GnuTLS, whose scalar may carry a leading
/// zero. Rebuilds the key in the form ring takes; None for other curves or a
/// malformed key.
fn sec1_to_pkcs8(sec1: &[u8]) -> Option<Vec<u8>> {
    const EC_PUBLIC_KEY: &[u8] = &[0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01];
    const CURVES: [(&[u8], usize); 2] = [
        (&[0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07], 32), // P-256
        (&[0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22], 48),                   // P-384
    ];
    let outer = der_elements(sec1)?;
    let fields = der_elements(outer.first().filter(|(tag, _)| *tag == 0x30)?.1)?;
    let field = |wanted: u8| fields.iter().find(|(tag, _)| *tag == wanted).map(|(_, c)| *c);
    let (curve, size) = CURVES.iter().find(|(oid, _)| field(0xa0) == Some(*oid))?;
    let scalar = field(0x04)?;
    let significant = &scalar[scalar.iter().take_while(|&&b| b == 0).count()..];
    if significant.len() > *size {
        return None;
    }
    let mut padded = vec![0u8; size - significant.len()];
    padded.extend_from_slice(significant);
    let mut key = [der(0x02, &[1]), der(0x04, &padded)].concat();
    if let Some(public) = field(0xa1) {
        key.extend(der(0xa1, public));
    }
    let algorithm = der(0x30, &[EC_PUBLIC_KEY, curve].concat());
    Some(der(0x30, &[der(0x02, &[0]), algorithm, der(0x04, &der(0x30, &key))].concat()))
}

// Set while rustls reads a ClientHello, when it takes a ticket from the
// store. The whole endpoint runs on one thread, and rustls consults the store
// from inside the session's read_handshake, so the flag names that session.
thread_local! {
    static TICKET_TAKEN: Cell<bool> = Cell::new(false);
}

/// rustls' default ticket store, telling TICKET_TAKEN when a ticket is found.
struct WatchedStore(Arc<dyn StoresServerSessions>);

impl WatchedStore {
    fn note(found: Option<Vec<u8>>) -> Option<Vec<u8>> {
        if found.is_some() {
            TICKET_TAKEN.with(|taken| taken.set(true));
        }
        found
    }
}

impl StoresServerSessions for WatchedStore {
    fn put(&self, key: Vec<u8>, value: Vec<u8>) -> bool {
        self.0.put(key, value)
    }
    fn get(&self, key: &[u8]) -> Option<Vec<u8>> {
        Self::note(self.0.get(key))
    }
    fn take(&self, key: &[u8]) -> Option<Vec<u8>> {
        Self::note(self.0.take(key))
    }
    fn can_cache(&self) -> bool {
        self.0.can_cache()
    }
}

/// What quinn 0.9 does not tell a server about a connection: whether its
/// ClientHello resumed a session (rustls took a ticket while reading it) and
/// whether 0-RTT was accepted (rustls gave quinn the early keys, which it
/// does only when it accepts early data).
#[derive(Default)]
struct SessionFacts {
    resumed: AtomicBool,
    early_data: AtomicBool,
    handshake_done: AtomicBool,
}

/// The handshake data the peer's sessions hand to quinn, and through
/// Connection::handshake_data() to the peer.
struct WatchedHandshake {
    alpn: Option<Vec<u8>>,
    facts: Arc<SessionFacts>,
}

/// rustls' QUIC server config, starting sessions that record their facts.
struct WatchedServerConfig(Arc<rustls::ServerConfig>);

impl crypto::ServerConfig for WatchedServerConfig {
    fn initial_keys(&self, version: u32, dst_cid: &ConnectionId, side: Side)
                    -> Result<crypto::Keys, crypto::UnsupportedVersion> {
        self.0.initial_keys(version, dst_cid, side)
    }
    fn retry_tag(&self, version: u32, orig_dst_cid: &ConnectionId, packet: &[u8]) -> [u8; 16] {
        self.0.retry_tag(version, orig_dst_cid, packet)
    }
    fn start_session(self: Arc<Self>, version: u32, params: &TransportParameters)
                     -> Box<dyn crypto::Session> {
        let inner = crypto::ServerConfig::start_session(self.0.clone(), version, params);
        Box::new(WatchedSession { inner, facts: Arc::default() })
    }
}

struct WatchedSession {
    inner: Box<dyn crypto::Session>,
    facts: Arc<SessionFacts>,
}

impl crypto::Session for WatchedSession {
    fn read_handshake(&mut self, buf: &[u8]) -> Result<bool, TransportError> {
        TICKET_TAKEN.with(|taken| taken.set(false));
        let result = self.inner.read_handshake(buf);
        if TICKET_TAKEN.with(|taken| taken.get()) {
            self.facts.resumed.store(true, Ordering::Relaxed);
        }
        if result.is_ok() && !self.inner.is_handshaking() {
            self.facts.handshake_done.store(true, Ordering::Relaxed);
        }
        result
    }
    fn early_crypto(&self) -> Option<(Box<dyn crypto::HeaderKey>, Box<dyn crypto::PacketKey>)> {
        let keys = self.inner.early_crypto();
        if keys.is_some() {
            self.facts.early_data.store(true, Ordering::Relaxed);
        }
        keys
    }
    fn handshake_data(&self) -> Option<Box<dyn Any>> {
        let data = self.inner.handshake_data()?;
        let alpn = data.downcast::<quinn::crypto::rustls::HandshakeData>().ok()?.protocol;
        Some(Box::new(WatchedHandshake { alpn, facts: self.facts.clone() }))
    }
    fn initial_keys(&self, dst_cid: &ConnectionId, side: Side) -> crypto::Keys {
        self.inner.initial_keys(dst_cid, side)
    }
    fn peer_identity(&self) -> Option<Box<dyn Any>> {
        self.inner.peer_identity()
    }
    fn early_data_accepted(&self) -> Option<bool> {
        self.inner.early_data_accepted()
    }
    fn is_handshaking(&self) -> bool {
        self.inner.is_handshaking()
    }
    fn transport_parameters(&self) -> Result<Option<TransportParameters>, TransportError> {
        self.inner.transport_parameters()
    }
    fn write_handshake(&mut self, buf: &mut Vec<u8>) -> Option<crypto::Keys> {
        self.inner.write_handshake(buf)
    }
    fn next_1rtt_keys(&mut self) -> Option<crypto::KeyPair<Box<dyn crypto::PacketKey>>> {
        self.inner.next_1rtt_keys()
    }
    fn is_valid_retry(&self, orig_dst_cid: &ConnectionId, header: &[u8], payload: &[u8]) -> bool {
        self.inner.is_valid_retry(orig_dst_cid, header, payload)
    }
    fn export_keying_material(&self, output: &mut [u8], label: &[u8], context: &[u8])
                              -> Result<(), crypto::ExportKeyingMaterialError> {
        self.inner.export_keying_material(output, label, context)
    }
}

fn server_tls(args: &Args, options: &ServerOptions) -> rustls::ServerConfig {
    let mut tls = rustls::ServerConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .expect("TLS 1.3 with rustls' defaults")
        .with_no_client_auth()
        .with_single_cert(load_certs(args.required("--cert")), load_key(args.required("--key")))
        .unwrap_or_else(|e| fail(&format!("--cert/--key: {e}")));
    tls.alpn_protocols = SERVER_ALPNS.iter().map(|a| a.as_bytes().to_vec()).collect();
    // Tickets are stateful (rustls' default), the only kind rustls takes
    // 0-RTT with; without storage it issues none.
    let inner: Arc<dyn StoresServerSessions> = if options.tickets {
        rustls::server::ServerSessionMemoryCache::new(256)
    } else {
        Arc::new(rustls::server::NoServerSessionStorage {})
    };
    tls.session_storage = Arc::new(WatchedStore(inner));
    // QUIC has no early-data limit of its own in TLS: all or nothing.
    tls.max_early_data_size = if options.early_data { u32::MAX } else { 0 };
    tls.key_log = Arc::new(rustls::KeyLogFile::new());
    tls
}

// ---------------------------------------------------------------- server

/// What one stream of a connection received, for the connection's report.
#[derive(Default)]
struct StreamTally {
    head: Vec<u8>,
    bytes: u64,
    finished: bool,
}

type Tallies = Arc<Mutex<Vec<StreamTally>>>;

fn count(tallies: &Tallies, index: usize, data: &[u8]) {
    let mut all = tallies.lock().unwrap();
    let tally = &mut all[index];
    let room = 4usize.saturating_sub(tally.head.len()).min(data.len());
    tally.head.extend_from_slice(&data[..room]);
    tally.bytes += data.len() as u64;
}

// A stream the client finished is a one-message stream and counts under "";
// the rest under their names.
fn streams_json(tallies: &Tallies) -> String {
    let mut totals: BTreeMap<Vec<u8>, u64> = BTreeMap::new();
    for t in tallies.lock().unwrap().iter() {
        let name = if t.finished { Vec::new() } else { t.head.clone() };
        *totals.entry(name).or_default() += t.bytes;
    }
    let fields: Vec<String> =
        totals.iter().map(|(name, bytes)| format!("{}:{bytes}", json_string(name))).collect();
    format!("{{{}}}", fields.join(","))
}

/// The reference server's echo holds back a stream's first bytes while they
/// may still be a "vv__" request (tag and a little-endian u32 size), answered
/// with that many pattern bytes instead of an echo. The peer does the same so
/// that a client in that mode sees one behaviour.
enum Echo {
    Screening(Vec<u8>),
    Echoing,
    Replied,
}

fn pattern_chunk() -> Vec<u8> {
    // The reference server's push pattern, in whole periods of 251 bytes.
    (0..251 * 256).map(|i: usize| ((i % 251) * 7 + 3) as u8).collect()
}

async fn send_pattern(send: &mut SendStream, total: u64) -> Result<(), quinn::WriteError> {
    let chunk = pattern_chunk();
    let mut left = total;
    while left > 0 {
        let n = left.min(chunk.len() as u64) as usize;
        send.write_all(&chunk[..n]).await?;
        left -= n as u64;
    }
    send.finish().await
}

impl Echo {
    /// Returns the bytes to echo now, and the size of a VV reply to send.
    fn take(&mut self, data: &[u8]) -> (Vec<u8>, Option<u64>) {
        let seen = match self {
            Echo::Echoing => return (data.to_vec(), None),
            Echo::Replied => return (Vec::new(), None),
            Echo::Screening(head) => [head.as_slice(), data].concat(),
        };
        let tag = seen.len().min(4);
        if seen[..tag] != b"vv__"[..tag] {
            *self = Echo::Echoing;
            return (seen, None);
        }
        if seen.len() < 8 {
            *self = Echo::Screening(seen);
            return (Vec::new(), None);
        }
        *self = Echo::Replied;
        let size = u32::from_le_bytes([seen[4], seen[5], seen[6], seen[7]]);
        (Vec::new(), Some(size as u64))
    }

    /// What is still held back when the client ends the stream: echoed then.
    fn held(&mut self) -> Vec<u8> {
        match std::mem::replace(self, Echo::Echoing) {
            Echo::Screening(head) => head,
            _ => Vec::new(),
        }
    }
}

async fn serve_bidi(mut send: SendStream, mut recv: RecvStream, tallies: Tallies, index: usize,
                    options: Arc<ServerOptions>) {
    let mut buf = vec![0u8; 64 * 1024];
    let mut received = 0u64;
    let mut echo = Echo::Screening(Vec::new());
    // Once the stream is reset or the client stopped reading, only count.
    let mut sending = true;
    loop {
        match recv.read(&mut buf).await {
            Ok(Some(n)) => {
                count(&tallies, index, &buf[..n]);
                received += n as u64;
                if sending && options.reset_after.map_or(false, |limit| received >= limit) {
                    let _ = send.reset(VarInt::from_u32(1));
                    sending = false;
                }
                if !sending || options.sink {
                    continue;
                }
                let (now, reply) = echo.take(&buf[..n]);
                if let Some(size) = reply {
                    // The reply ends the stream's send side.
                    let _ = send_pattern(&mut send, size).await;
                    sending = false;
                } else if !now.is_empty() && send.write_all(&now).await.is_err() {
                    sending = false;
                }
            }
            Ok(None) => {
                tallies.lock().unwrap()[index].finished = true;
                if sending {
                    let held = echo.held();
                    if !options.sink && !held.is_empty() && send.write_all(&held).await.is_err() {
                        break;
                    }
                    let _ = send.finish().await;
                }
                break;
            }
            Err(_) => break,
        }
    }
}

async fn serve_uni(mut recv: RecvStream, tallies: Tallies, index: usize) {
    let mut buf = vec![0u8; 64 * 1024];
    loop {
        match recv.read(&mut buf).await {
            Ok(Some(n)) => count(&tallies, index, &buf[..n]),
            Ok(None) => {
                tallies.lock().unwrap()[index].finished = true;
                break;
            }
            Err(_) => break,
        }
    }
}

fn new_tally(tallies: &Tallies) -> usize {
    let mut all = tallies.lock().unwrap();
    all.push(StreamTally::default());
    all.len() - 1
}

fn accept_streams(connection: &Connection, tallies: &Tallies, options: &Arc<ServerOptions>) {
    let (conn, t, o) = (connection.clone(), tallies.clone(), options.clone());
    tokio::spawn(async move {
        while let Ok((send, recv)) = conn.accept_bi().await {
            tokio::spawn(serve_bidi(send, recv, t.clone(), new_tally(&t), o.clone()));
        }
    });
    let (conn, t) = (connection.clone(), tallies.clone());
    tokio::spawn(async move {
        while let Ok(recv) = conn.accept_uni().await {
            tokio::spawn(serve_uni(recv, t.clone(), new_tally(&t)));
        }
    });
}

fn echo_datagrams(connection: &Connection, datagrams: &Arc<AtomicU64>) {
    let (conn, seen) = (connection.clone(), datagrams.clone());
    tokio::spawn(async move {
        while let Ok(datagram) = conn.read_datagram().await {
            seen.fetch_add(1, Ordering::Relaxed);
            let _ = conn.send_datagram(datagram);
        }
    });
}

// The peer closes a connection itself only on --close-after-ms or when it
// stops.
const STOPPING: &str = "local: peer stopping";
const CLOSED_AFTER: &str = "local: application 0 (close-after)";

async fn serve_connection(connecting: Connecting, options: Arc<ServerOptions>) {
    let tallies: Tallies = Default::default();
    let datagrams = Arc::new(AtomicU64::new(0));
    // With 0-RTT on, streams are served from the first flight on.
    let connection = if options.early_data {
        let (connection, handshake_done) =
            connecting.into_0rtt().ok().expect("a server always gets 0.5-RTT");
        accept_streams(&connection, &tallies, &options);
        // What it resolves to is meant for clients (false on a server).
        handshake_done.await;
        connection
    } else {
        match connecting.await {
            Ok(connection) => {
                accept_streams(&connection, &tallies, &options);
                connection
            }
            Err(e) => {
                report_failed_handshake(&describe_close(&e, STOPPING));
                return;
            }
        }
    };
    // A 0-RTT connection can be served, echoed and closed by the client
    // before this task runs again: closed is a failure only without a
    // completed handshake.
    if let Some(reason) = connection.close_reason() {
        if !handshake_completed(&connection) {
            report_failed_handshake(&describe_close(&reason, STOPPING));
            return;
        }
    }
    if options.datagrams {
        echo_datagrams(&connection, &datagrams);
    }
    let closed_after = Arc::new(AtomicBool::new(false));
    if let Some(after) = options.close_after {
        let (conn, flag) = (connection.clone(), closed_after.clone());
        tokio::spawn(async move {
            tokio::time::sleep(after).await;
            flag.store(true, Ordering::Relaxed);
            conn.close(VarInt::from_u32(0), b"close-after");
        });
    }
    let closed = connection.closed().await;
    let handshake = connection
        .handshake_data()
        .and_then(|data| data.downcast::<WatchedHandshake>().ok())
        .expect("the peer's own sessions");
    let local = if closed_after.load(Ordering::Relaxed) { CLOSED_AFTER } else { STOPPING };
    emit(format!(
        "{{\"event\":\"connection\",\"handshake\":true,\"alpn\":{},\"resumed\":{},\"early_data\":{},\
         \"streams\":{},\"datagrams\":{},\"close\":{}}}",
        json_string(&handshake.alpn.clone().unwrap_or_default()),
        handshake.facts.resumed.load(Ordering::Relaxed),
        handshake.facts.early_data.load(Ordering::Relaxed),
        streams_json(&tallies),
        datagrams.load(Ordering::Relaxed),
        json_string(describe_close(&closed, local).as_bytes())
    ));
}

fn handshake_completed(connection: &Connection) -> bool {
    connection
        .handshake_data()
        .and_then(|data| data.downcast::<WatchedHandshake>().ok())
        .map_or(false, |handshake| handshake.facts.handshake_done.load(Ordering::Relaxed))
}

fn report_failed_handshake(close: &str) {
    emit(format!(
        "{{\"event\":\"connection\",\"handshake\":false,\"alpn\":\"\",\"resumed\":false,\
         \"early_data\":false,\"streams\":{{}},\"datagrams\":0,\"close\":{}}}",
        json_string(close.as_bytes())
    ));
}

async fn run_server(args: Args) -> i32 {
    let options = Arc::new(ServerOptions {
        sink: match args.value("--mode").unwrap_or("echo") {
            "echo" => false,
            "sink" => true,
            other => fail(&format!("--mode: {other}")),
        },
        tickets: !args.flag("--no-tickets"),
        early_data: args.flag("--early-data"),
        close_after: args.number("--close-after-ms").map(Duration::from_millis),
        reset_after: args.number("--reset-stream-after-bytes"),
        datagrams: args.flag("--datagrams"),
    });
    let tls = Arc::new(server_tls(&args, &options));
    let mut config = quinn::ServerConfig::with_crypto(Arc::new(WatchedServerConfig(tls)));
    let mut transport = quinn::TransportConfig::default();
    transport.datagram_receive_buffer_size(if options.datagrams { Some(1 << 20) } else { None });
    config.transport_config(Arc::new(transport));
    config.use_retry(args.flag("--retry"));
    let endpoint = Endpoint::server(config, args.address("--listen"))
        .unwrap_or_else(|e| fail(&format!("--listen: {e}")));
    emit(format!("LISTENING {}", endpoint.local_addr().map(|a| a.port()).unwrap_or(0)));

    let mut served = Vec::new();
    let mut term = tokio::signal::unix::signal(tokio::signal::unix::SignalKind::terminate())
        .expect("SIGTERM handler");
    loop {
        tokio::select! {
            incoming = endpoint.accept() => match incoming {
                Some(connecting) => served.push(tokio::spawn(serve_connection(
                    connecting, options.clone()))),
                None => break,
            },
            _ = term.recv() => break,
            _ = tokio::signal::ctrl_c() => break,
        }
    }
    // Connections still open end now and are still reported.
    endpoint.close(VarInt::from_u32(0), b"peer stopping");
    let _ = tokio::time::timeout(Duration::from_secs(2), async {
        for task in served {
            let _ = task.await;
        }
    })
    .await;
    0
}

// ---------------------------------------------------------------- client

/// Checks the server's certificate like rustls' own verifier and counts the
/// checks: a TLS 1.3 resumption skips it, which tells the client it resumed.
struct CountingVerifier {
    inner: rustls::client::WebPkiVerifier,
    checks: AtomicU64,
}

impl rustls::client::ServerCertVerifier for CountingVerifier {
    fn verify_server_cert(&self, end_entity: &rustls::Certificate,
                          intermediates: &[rustls::Certificate], server_name: &rustls::ServerName,
                          scts: &mut dyn Iterator<Item = &[u8]>, ocsp: &[u8], now: SystemTime)
                          -> Result<rustls::client::ServerCertVerified, rustls::Error> {
        self.checks.fetch_add(1, Ordering::Relaxed);
        self.inner.verify_server_cert(end_entity, intermediates, server_name, scts, ocsp, now)
    }
}

/// The bytes one connection sends: the stream's name, then pseudo-random
/// bytes (xorshift) that differ per connection.
fn payload(connection: u64, size: u64) -> Vec<u8> {
    let mut state = 0x9e37_79b9_7f4a_7c15u64 ^ (connection + 1);
    let mut data = b"vid_".to_vec();
    data.extend((0..size).map(|_| {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        (state >> 24) as u8
    }));
    data
}

enum ExchangeError {
    ZeroRttRejected,
    Failed(String),
}

impl From<quinn::WriteError> for ExchangeError {
    fn from(e: quinn::WriteError) -> Self {
        match e {
            quinn::WriteError::ZeroRttRejected => ExchangeError::ZeroRttRejected,
            e => ExchangeError::Failed(format!("write: {e}")),
        }
    }
}

/// Sends data on one bidirectional stream, finishes it and returns whether
/// the echo was the same bytes.
async fn exchange(connection: &Connection, data: &[u8]) -> Result<bool, ExchangeError> {
    let (mut send, recv) =
        connection.open_bi().await.map_err(|e| ExchangeError::Failed(format!("open: {e}")))?;
    let writing = async {
        send.write_all(data).await?;
        send.finish().await?;
        Ok::<(), ExchangeError>(())
    };
    let reading = async {
        recv.read_to_end(data.len() + 1).await.map_err(|e| match e {
            quinn::ReadToEndError::Read(quinn::ReadError::ZeroRttRejected) => {
                ExchangeError::ZeroRttRejected
            }
            e => ExchangeError::Failed(format!("read: {e}")),
        })
    };
    let (written, echoed) = tokio::join!(writing, reading);
    written?;
    Ok(echoed? == data)
}

/// What one client connection did, for its JSON line.
#[derive(Default)]
struct ClientOutcome {
    handshake: bool,
    alpn: String,
    resumed: bool,
    early_data: bool,
    echo_ok: bool,
    error: Option<String>,
}

async fn client_connection(endpoint: &Endpoint, args: &Args, data: &[u8],
                           verifier: &CountingVerifier) -> ClientOutcome {
    let mut outcome = ClientOutcome::default();
    let checks_before = verifier.checks.load(Ordering::Relaxed);
    let connecting =
        match endpoint.connect(args.address("--connect"), args.required("--server-name")) {
            Ok(connecting) => connecting,
            Err(e) => return ClientOutcome { error: Some(format!("connect: {e}")), ..outcome },
        };
    let (connection, first_try) = match connecting.into_0rtt() {
        Ok((connection, accepted)) => {
            let (result, accepted) = tokio::join!(exchange(&connection, data), accepted);
            outcome.early_data = accepted;
            (connection, Some(result))
        }
        Err(connecting) => match connecting.await {
            Ok(connection) => (connection, None),
            Err(e) => return ClientOutcome { error: Some(format!("handshake: {e}")), ..outcome },
        },
    };
    // Past a 0-RTT attempt the handshake may have failed, or completed and
    // the connection ended since; quinn's "accepted" and the server's
    // HANDSHAKE_DONE each prove it completed.
    outcome.handshake = first_try.is_none()
        || outcome.early_data
        || connection.close_reason().is_none()
        || connection.stats().frame_rx.handshake_done > 0;
    let result = match first_try {
        Some(Err(ExchangeError::ZeroRttRejected)) | None => exchange(&connection, data).await,
        Some(result) => result,
    };
    outcome.resumed = verifier.checks.load(Ordering::Relaxed) == checks_before;
    outcome.alpn = alpn_of(&connection);
    connection.close(VarInt::from_u32(0), b"done");
    match result {
        Ok(echo_ok) => outcome.echo_ok = echo_ok,
        Err(ExchangeError::ZeroRttRejected) => outcome.error = Some("0-RTT rejected twice".into()),
        Err(ExchangeError::Failed(e)) => outcome.error = Some(e),
    }
    outcome
}

fn client_line(outcome: &ClientOutcome, bytes: u64) -> String {
    let error = match &outcome.error {
        Some(e) => format!(",\"error\":{}", json_string(e.as_bytes())),
        None => String::new(),
    };
    format!(
        "{{\"event\":\"client\",\"handshake\":{},\"alpn\":{},\"resumed\":{},\"early_data\":{},\
         \"echo_ok\":{},\"bytes\":{bytes}{error}}}",
        outcome.handshake,
        json_string(outcome.alpn.as_bytes()),
        outcome.handshake && outcome.resumed,
        outcome.early_data,
        outcome.echo_ok
    )
}

async fn run_client(args: Args) -> i32 {
    let mut roots = rustls::RootCertStore::empty();
    for cert in load_certs(args.required("--ca")) {
        roots.add(&cert).unwrap_or_else(|e| fail(&format!("--ca: {e}")));
    }
    let verifier = Arc::new(CountingVerifier {
        inner: rustls::client::WebPkiVerifier::new(roots, None),
        checks: AtomicU64::new(0),
    });
    let mut tls = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .expect("TLS 1.3 with rustls' defaults")
        .with_custom_certificate_verifier(verifier.clone())
        .with_no_client_auth();
    tls.alpn_protocols = vec![args.required("--alpn").as_bytes().to_vec()];
    tls.enable_early_data = args.flag("--early-data");
    tls.key_log = Arc::new(rustls::KeyLogFile::new());
    let bind: SocketAddr = if args.address("--connect").is_ipv6() { "[::]:0" } else { "0.0.0.0:0" }
        .parse()
        .unwrap();
    let mut endpoint = Endpoint::client(bind).unwrap_or_else(|e| fail(&format!("bind: {e}")));
    endpoint.set_default_client_config(quinn::ClientConfig::new(Arc::new(tls)));

    let bytes = args.number("--bytes").unwrap_or(1 << 20);
    let mut all_ok = true;
    for i in 0..args.number("--connections").unwrap_or(1) {
        let outcome = client_connection(&endpoint, &args, &payload(i, bytes), &verifier).await;
        all_ok &= outcome.echo_ok;
        emit(client_line(&outcome, bytes));
    }
    endpoint.wait_idle().await;
    if all_ok {
        0
    } else {
        1
    }
}

fn main() {
    let args = Args(std::env::args().skip(1).collect());
    if args.flag("--help") || args.flag("-h") {
        print!("{HELP}");
        return;
    }
    let runtime = tokio::runtime::Builder::new_current_thread()
        .enable_all()
        .build()
        .expect("tokio runtime");
    let code = match args.0.first().map(String::as_str) {
        Some("server") => runtime.block_on(run_server(args)),
        Some("client") => runtime.block_on(run_client(args)),
        _ => fail("the first argument is server or client"),
    };
    std::process::exit(code);
}
