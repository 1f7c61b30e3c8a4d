// tavo_peer_quicgo: a QUIC peer on quic-go (Debian's 0.29) for the interop
// table in tests/interop. It implements the command line of
// tests/interop/peers/README.md: a server that echoes (or sinks) what the
// library sends and reports each connection as one JSON line, and a client
// that sends one stream to the reference server and checks its echo.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const usage = `tavo_peer_quicgo: a quic-go (0.29) peer for the TavoQuicClientLib interop tests.

  tavo_peer_quicgo server --listen 127.0.0.1:0 --cert CERT.pem --key KEY.pem [--mode echo|sink]
                          [--no-tickets] [--early-data] [--close-after-ms N]
                          [--reset-stream-after-bytes N] [--datagrams] [--retry]
  tavo_peer_quicgo client --connect 127.0.0.1:PORT --ca CA.pem --server-name localhost
                          --alpn kinect [--bytes N] [--connections K] [--early-data]

Server: prints "LISTENING <port>", then one JSON line per finished connection:
  {"event":"connection","handshake":...,"alpn":...,"resumed":...,"early_data":...,
   "streams":{"vid_":N,"":N},"datagrams":N,"close":"peer: application 0"}
  "resumed" is the TLS handshake's own resumption flag (quic-go exposes it);
  "early_data" says the connection accepted 0-RTT. A connection that ends
  before quic-go hands it over (a failed handshake, or a client that closes
  at once) is reported too, from quic-go's tracer: its "handshake" and
  "close" are known, its "alpn" is "" and it has no streams.
  Tickets are issued by default, without early data; --no-tickets issues none;
  --early-data accepts 0-RTT (ListenEarly). Runs until SIGTERM or SIGINT.
Client: K connections one after another, each one stream: "vid_" and N
  pseudo-random bytes, then its end; the echo is checked byte-exact. From the
  second connection on it resumes; with --early-data it sends in 0-RTT.
  One JSON line per connection; exit 0 only when every echo was exact.
`

// The library's ALPN ids are "h3-29", "hq-29", "h3", "h2" and then its role.
// Go's TLS picks by the server's order, so the role ids come first: a client
// that offers one gets it.
var serverProtos = []string{"player", "kinect", "cg", "h3-29", "hq-29", "h3", "h2"}

var knownNames = map[string]bool{"vid_": true, "imu_": true, "colr": true, "dpth": true, "occ_": true}

// One JSON line per stdout write; stdout is unbuffered in Go.
var outMu sync.Mutex

func emit(v interface{}) {
	line, _ := json.Marshal(v)
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(line, '\n'))
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tavo_peer_quicgo: "+format+"\n", args...)
	os.Exit(2)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	case "-h", "-help", "--help", "help":
		fmt.Print(usage)
	default:
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
}

// ---------------------------------------------------------------- server

type serverOptions struct {
	sink       bool
	closeAfter time.Duration
	resetAfter uint64
	datagrams  bool
}

type connectionReport struct {
	Event     string            `json:"event"`
	Handshake bool              `json:"handshake"`
	ALPN      string            `json:"alpn"`
	Resumed   bool              `json:"resumed"`
	EarlyData bool              `json:"early_data"`
	Streams   map[string]uint64 `json:"streams"`
	Datagrams uint64            `json:"datagrams"`
	Close     string            `json:"close"`
}

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	fs.Usage = func() { fmt.Fprint(os.Stderr, usage) }
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	certFile := fs.String("cert", "", "certificate chain (PEM)")
	keyFile := fs.String("key", "", "private key (PEM)")
	mode := fs.String("mode", "echo", "echo or sink")
	noTickets := fs.Bool("no-tickets", false, "issue no session tickets")
	earlyData := fs.Bool("early-data", false, "accept 0-RTT")
	closeAfterMs := fs.Int("close-after-ms", 0, "close each connection this long after its handshake")
	resetAfter := fs.Uint64("reset-stream-after-bytes", 0, "reset each stream once this many bytes arrived")
	datagrams := fs.Bool("datagrams", false, "enable DATAGRAM frames and echo them")
	retry := fs.Bool("retry", false, "send a Retry to every new connection")
	fs.Parse(args)
	if *mode != "echo" && *mode != "sink" {
		fail("unknown --mode %q", *mode)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("loading --cert/--key: %v", err)
	}
	// A process makes its own ticket keys: a restarted peer refuses the
	// tickets of the one before.
	tlsConf := &tls.Config{
		Certificates:           []tls.Certificate{cert},
		NextProtos:             serverProtos,
		SessionTicketsDisabled: *noTickets,
	}
	quicConf := &quic.Config{
		EnableDatagrams:          *datagrams,
		RequireAddressValidation: func(net.Addr) bool { return *retry },
		MaxIncomingStreams:       1000,
		MaxIncomingUniStreams:    1000,
		Tracer:                   serverTracer{},
	}
	udp, err := net.ListenPacket("udp", *listen)
	if err != nil {
		fail("listening on %s: %v", *listen, err)
	}
	opts := serverOptions{
		sink:       *mode == "sink",
		closeAfter: time.Duration(*closeAfterMs) * time.Millisecond,
		resetAfter: *resetAfter,
		datagrams:  *datagrams,
	}

	// Listen hands a connection over once its handshake is done; ListenEarly
	// at once, so that 0-RTT streams are read before it is.
	var accept func(context.Context) (quic.Connection, error)
	if *earlyData {
		l, err := quic.ListenEarly(udp, tlsConf, quicConf)
		if err != nil {
			fail("ListenEarly: %v", err)
		}
		accept = func(ctx context.Context) (quic.Connection, error) { return l.Accept(ctx) }
	} else {
		l, err := quic.Listen(udp, tlsConf, quicConf)
		if err != nil {
			fail("Listen: %v", err)
		}
		accept = func(ctx context.Context) (quic.Connection, error) { return l.Accept(ctx) }
	}
	fmt.Printf("LISTENING %d\n", udp.LocalAddr().(*net.UDPAddr).Port)

	go func() {
		for {
			conn, err := accept(context.Background())
			if err != nil {
				return
			}
			go serveConnection(conn, opts)
		}
	}()
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	<-stop
	os.Exit(0)
}

// Bytes per stream name on one connection.
type streamCounts struct {
	mu     sync.Mutex
	counts map[string]uint64
}

func (c *streamCounts) add(name string, n uint64) {
	c.mu.Lock()
	c.counts[name] += n
	c.mu.Unlock()
}

// ------------------------------------------------- connections never handed over

// What quic-go's tracer saw of a connection, by its tracing id. quic-go
// drops a connection that closes before Accept() takes it (a client that
// closes right after its handshake) and never hands over one whose
// handshake failed: those are reported from here, when their tracer closes.
type connRecord struct {
	mu        sync.Mutex
	accepted  bool // serveConnection reports it
	reported  bool // reported here
	handshake bool
	closeErr  error
}

var records sync.Map // tracing id (uint64) -> *connRecord

type serverTracer struct{ logging.NullTracer }

func (serverTracer) TracerForConnection(ctx context.Context, _ logging.Perspective,
	_ logging.ConnectionID) logging.ConnectionTracer {
	record := &connRecord{}
	if id, ok := ctx.Value(quic.ConnectionTracingKey).(uint64); ok {
		records.Store(id, record)
	}
	return &connTracer{record: record}
}

type connTracer struct {
	logging.NullConnectionTracer
	record *connRecord
}

// A server drops its Handshake keys once the handshake is complete.
func (t *connTracer) DroppedEncryptionLevel(level logging.EncryptionLevel) {
	if level == logging.EncryptionHandshake {
		t.record.mu.Lock()
		t.record.handshake = true
		t.record.mu.Unlock()
	}
}

func (t *connTracer) ClosedConnection(err error) {
	t.record.mu.Lock()
	t.record.closeErr = err
	t.record.mu.Unlock()
}

func (t *connTracer) Close() {
	r := t.record
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.accepted || r.reported {
		return
	}
	r.reported = true
	emit(connectionReport{Event: "connection", Handshake: r.handshake,
		Streams: map[string]uint64{}, Close: closeReason(r.closeErr)})
}

// Marks the connection as reported by serveConnection; false when the
// tracer has reported it already.
func claim(conn quic.Connection) bool {
	id, ok := conn.Context().Value(quic.ConnectionTracingKey).(uint64)
	if !ok {
		return true
	}
	value, ok := records.LoadAndDelete(id)
	if !ok {
		return true
	}
	r := value.(*connRecord)
	r.mu.Lock()
	defer r.mu.Unlock()
	r.accepted = !r.reported
	return r.accepted
}

// ------------------------------------------------------- served connections

func serveConnection(conn quic.Connection, opts serverOptions) {
	if !claim(conn) {
		return
	}
	counts := &streamCounts{counts: map[string]uint64{}}
	var wg sync.WaitGroup

	// Every connection quic-go hands over is an EarlyConnection; one from
	// Listen is past its handshake already.
	handshakeDone := conn.(quic.EarlyConnection).HandshakeComplete()
	go func() {
		select {
		case <-handshakeDone.Done():
		case <-conn.Context().Done():
			return
		}
		if opts.closeAfter > 0 && conn.ConnectionState().TLS.HandshakeComplete {
			time.AfterFunc(opts.closeAfter, func() { conn.CloseWithError(0, "") })
		}
	}()

	var datagrams uint64
	if opts.datagrams {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				message, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				datagrams++
				conn.SendMessage(message)
			}
		}()
	}
	wg.Add(1)
	go func() { // unidirectional streams: counted, nothing to answer on
		defer wg.Done()
		for {
			s, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			wg.Add(1)
			go func() {
				defer wg.Done()
				serveReceiveStream(s, counts)
			}()
		}
	}()

	var closeErr error
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			closeErr = err
			break
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			serveStream(s, counts, opts)
		}()
	}
	wg.Wait()

	state := conn.ConnectionState().TLS
	emit(connectionReport{
		Event:     "connection",
		Handshake: state.HandshakeComplete,
		ALPN:      state.NegotiatedProtocol,
		Resumed:   state.DidResume,
		EarlyData: state.Used0RTT,
		Streams:   counts.counts,
		Datagrams: datagrams,
		Close:     closeReason(closeErr),
	})
}

// The name a stream counts under: its first 4 bytes when they are one of
// the library's five names, or 4 printable bytes on a stream the client did
// not finish (the shared stream of other names); a finished stream whose
// start is no known name was an unnamed send, counted under "".
func streamName(head []byte, finished bool) string {
	if len(head) < 4 {
		return ""
	}
	name := string(head[:4])
	if knownNames[name] {
		return name
	}
	if finished {
		return ""
	}
	for _, b := range head[:4] {
		if b < 0x20 || b > 0x7e {
			return ""
		}
	}
	return name
}

// Echo (or sink) one bidirectional stream, as the reference server does:
// every byte goes back on the same stream, its end once the client's ends;
// in sink mode the end carries the count (8 bytes, little-endian).
func serveStream(s quic.Stream, counts *streamCounts, opts serverOptions) {
	buf := make([]byte, 64<<10)
	var head []byte
	var total uint64
	finished, writable := false, true
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if len(head) < 4 {
				head = append(head, buf[:min(n, 4-len(head))]...)
			}
			total += uint64(n)
			if !opts.sink && writable {
				if _, werr := s.Write(buf[:n]); werr != nil {
					writable = false
				}
			}
			if opts.resetAfter > 0 && writable && total >= opts.resetAfter {
				s.CancelWrite(1) // RESET_STREAM, code 1; the rest is read and counted
				writable = false
			}
		}
		if err == io.EOF {
			finished = true
			if writable {
				if opts.sink {
					var count [8]byte
					for i := range count {
						count[i] = byte(total >> (8 * i))
					}
					s.Write(count[:])
				}
				s.Close()
			}
			break
		}
		if err != nil {
			var streamErr *quic.StreamError
			if errors.As(err, &streamErr) && writable {
				s.CancelWrite(0) // the client aborted its side: abort ours
			}
			break
		}
	}
	counts.add(streamName(head, finished), total)
}

func serveReceiveStream(s quic.ReceiveStream, counts *streamCounts) {
	buf := make([]byte, 64<<10)
	var head []byte
	var total uint64
	for {
		n, err := s.Read(buf)
		if len(head) < 4 && n > 0 {
			head = append(head, buf[:min(n, 4-len(head))]...)
		}
		total += uint64(n)
		if err != nil {
			counts.add(streamName(head, err == io.EOF), total)
			return
		}
	}
}

func closeReason(err error) string {
	var app *quic.ApplicationError
	var transport *quic.TransportError
	var idle *quic.IdleTimeoutError
	var handshake *quic.HandshakeTimeoutError
	var reset *quic.StatelessResetError
	side := func(remote bool) string {
		if remote {
			return "peer"
		}
		return "local"
	}
	switch {
	case err == nil:
		return ""
	case errors.As(err, &app):
		return fmt.Sprintf("%s: application %d", side(app.Remote), uint64(app.ErrorCode))
	case errors.As(err, &transport):
		return fmt.Sprintf("%s: transport 0x%x %s", side(transport.Remote),
			uint64(transport.ErrorCode), transport.ErrorMessage)
	case errors.As(err, &idle):
		return "idle"
	case errors.As(err, &handshake):
		return "handshake timeout"
	case errors.As(err, &reset):
		return "stateless reset"
	}
	return err.Error()
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// ---------------------------------------------------------------- client

type clientReport struct {
	Event     string `json:"event"`
	Handshake bool   `json:"handshake"`
	ALPN      string `json:"alpn"`
	Resumed   bool   `json:"resumed"`
	EarlyData bool   `json:"early_data"`
	EchoOK    bool   `json:"echo_ok"`
	Bytes     uint64 `json:"bytes"`
	Error     string `json:"error,omitempty"`
}

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	fs.Usage = func() { fmt.Fprint(os.Stderr, usage) }
	addr := fs.String("connect", "", "server address, 127.0.0.1:PORT")
	caFile := fs.String("ca", "", "CA to trust (PEM)")
	serverName := fs.String("server-name", "localhost", "name the certificate must carry")
	alpn := fs.String("alpn", "kinect", "ALPN id to offer")
	size := fs.Uint64("bytes", 1<<20, "bytes to send after the stream's name")
	connections := fs.Int("connections", 1, "connections one after another")
	earlyData := fs.Bool("early-data", false, "send the stream's data in 0-RTT when resumed")
	fs.Parse(args)
	if *addr == "" {
		fail("client needs --connect")
	}
	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fail("reading --ca: %v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		fail("no certificate in %s", *caFile)
	}
	tlsConf := &tls.Config{
		RootCAs:            roots,
		ServerName:         *serverName,
		NextProtos:         []string{*alpn},
		ClientSessionCache: tls.NewLRUClientSessionCache(4),
	}
	payload := make([]byte, 4+*size)
	copy(payload, "vid_")
	rand.New(rand.NewSource(1)).Read(payload[4:])

	allOK := true
	for i := 0; i < *connections; i++ {
		report := clientConnection(*addr, tlsConf, payload, *earlyData)
		allOK = allOK && report.EchoOK
		emit(report)
	}
	if !allOK {
		os.Exit(1)
	}
}

func clientConnection(addr string, tlsConf *tls.Config, payload []byte, early bool) clientReport {
	report := clientReport{Event: "client"}
	ctx, cancel := context.WithTimeout(context.Background(), 120*time.Second)
	defer cancel()
	quicConf := &quic.Config{HandshakeIdleTimeout: 10 * time.Second}

	var conn quic.Connection
	var earlyConn quic.EarlyConnection
	var err error
	if early {
		earlyConn, err = quic.DialAddrEarlyContext(ctx, addr, tlsConf, quicConf)
		conn = earlyConn
	} else {
		conn, err = quic.DialAddrContext(ctx, addr, tlsConf, quicConf)
	}
	if err != nil {
		report.Error = err.Error()
		return report
	}
	defer conn.CloseWithError(0, "")

	echo, err := exchange(ctx, conn, payload)
	if early && errors.Is(err, quic.Err0RTTRejected) {
		// The server refused the early data: all of it again, on the
		// connection that follows the handshake.
		conn = earlyConn.NextConnection()
		echo, err = exchange(ctx, conn, payload)
	}
	if earlyConn != nil {
		select {
		case <-earlyConn.HandshakeComplete().Done():
		case <-ctx.Done():
		}
	}
	state := conn.ConnectionState().TLS
	report.Handshake = state.HandshakeComplete
	report.ALPN = state.NegotiatedProtocol
	report.Resumed = state.DidResume
	report.EarlyData = state.Used0RTT
	if len(echo) >= 4 {
		report.Bytes = uint64(len(echo) - 4)
	}
	report.EchoOK = err == nil && bytes.Equal(echo, payload)
	if err != nil {
		report.Error = err.Error()
	}
	return report
}

// One stream: payload out and its end, everything that comes back.
func exchange(ctx context.Context, conn quic.Connection, payload []byte) ([]byte, error) {
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, err
	}
	written := make(chan error, 1)
	go func() {
		_, err := s.Write(payload)
		if err == nil {
			err = s.Close()
		}
		written <- err
	}()
	echo, err := io.ReadAll(s)
	if werr := <-written; err == nil {
		err = werr
	}
	return echo, err
}
