package tarvelo.standin.corvik;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.UnrecoverableKeyException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Future;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import javax.naming.ldap.LdapName;
import javax.naming.ldap.Rdn;
import javax.security.auth.x500.X500Principal;

/**
 * A stand-in for the crypto service, holding software key containers.
 *
 * <p>Key containers live in the folder "tokens" next to the service's package folder: a folder per
 * token serial, and in it NAME.p12 (a PKCS#12 key store with an EC P-256 key, guarded by the
 * container password) and NAME.cer (the container's signer certificate, DER). Removing a token's
 * folder unplugs the token.
 *
 * <p>Certificate subject attributes map to the certificate fields: GIVENNAME to Name, SURNAME to
 * Surname, INITIALS to Patronymic, UID to UPN, CN, O, C, L, STREET to Address, OU, T (title) to
 * Profession, SERIALNUMBER to IdentityDocumentData.
 *
 * <p>A signature is the signer certificate's length (4 bytes, big-endian), the certificate (DER)
 * and the ECDSA signature (DER) over the digest, so that it can be validated on its own.
 *
 * <p>Attribute certificates are text, one per line: serial|validSince|validUntil|holderSerial|subject,
 * the times in seconds since 1970 and holderSerial the holder certificate's serial in upper-case
 * hexadecimal. The line's UTF-8 bytes are the attribute certificate's bytes.
 *
 * <p>Every request gets a status, whatever its bytes: lengths are checked before anything is
 * allocated on their word, and the service's own failures (a file it cannot read or write, an
 * error of its own) are answered with a status and a message rather than a dropped connection.
 * After its answer the service reads what the peer still sends until the peer closes, so that a
 * peer still writing a refused request gets to read the answer instead of a reset connection.
 */
public final class CryptoService {
  static final int OK = 0;
  static final int ILLEGAL_ARGUMENT = 2;
  static final int CONTAINER_NOT_FOUND = 3;
  static final int CONTAINER_PASSWORD_INVALID = 4;
  static final int NO_SIGNER_KEY = 5;
  static final int NO_SIGNER_CERTIFICATE = 6;
  static final int INVALID_SIGNER_CERTIFICATE = 7;
  static final int INVALID_SIGNER_ATTRIBUTE_CERTIFICATE = 8;
  static final int VALIDATION = 9;
  static final int SYSTEM_ERROR = 255;

  // A request part holds a digest, a certificate, a signature or a few attribute certificates.
  static final int MAX_PART = 4 << 20;
  // A container or certificate file of a token.
  static final int MAX_FILE = 1 << 20;
  // Requests served at once; further connections wait in the listen queue meanwhile.
  static final int MAX_REQUESTS = 64;
  // A peer that sends nothing for this long is given up.
  static final int READ_TIMEOUT_MS = 30_000;
  // A connection is closed after this long whatever it does, so a peer that sends a byte now and
  // then, or reads nothing, holds a request (or the accepting thread) only so long.
  static final long CONNECTION_LIMIT_MS = 60_000;
  // What is read and dropped after the answer at most.
  static final long MAX_DRAIN = 64L << 20;

  static final class Failure extends Exception {
    private static final long serialVersionUID = 1L;
    final int status;

    Failure(int status, String message) {
      super(message);
      this.status = status;
    }
  }

  private final File tokens;
  private final Semaphore requests = new Semaphore(MAX_REQUESTS);
  private final ScheduledThreadPoolExecutor deadlines = new ScheduledThreadPoolExecutor(1, r -> {
    Thread t = new Thread(r, "deadlines");
    t.setDaemon(true);
    return t;
  });

  CryptoService(File tokens) {
    this.tokens = tokens;
    deadlines.setRemoveOnCancelPolicy(true);
    deadlines.prestartAllCoreThreads();
  }

  public static void main(String[] args) throws Exception {
    try {
      Class.forName("tarvelo.standin.provider.OrvaJCEProv");
    } catch (ClassNotFoundException e) {
      System.err.println("OrvaJCEProv is not on the class path");
      System.exit(1);
    }
    File tokens = new File("..", "tokens").getCanonicalFile();
    CryptoService service = new CryptoService(tokens);
    ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
    System.err.println("key containers in " + tokens);
    System.out.println("port=" + server.getLocalPort());
    System.out.flush();
    // Nothing that happens to one connection (no memory, no thread, no descriptor) ends the
    // accepting: the service stays until it is killed.
    while (true) {
      boolean held = false;
      try {
        service.requests.acquire();
        held = true;
        Socket socket = server.accept();
        held = false;  // the request gives it back
        service.start(socket);
      } catch (Throwable e) {
        if (held) service.requests.release();
        try {
          System.err.println("accept: " + e);
          Thread.sleep(100);  // a failure that repeats at once (no descriptors left) does not spin
        } catch (Throwable ignored) {
          // go on accepting
        }
      }
    }
  }

  // Serves socket on a thread of its own, or on this one when no thread can be made.
  void start(Socket socket) {
    try {
      Thread t = new Thread(() -> {
        try {
          serve(socket);
        } finally {
          requests.release();
        }
      }, "request");
      t.setDaemon(true);
      t.start();
      return;
    } catch (Throwable e) {
      // no thread to spare: answered here, within the connection's time limit
    }
    try {
      serve(socket);
    } finally {
      requests.release();
    }
  }

  // Answers one request. Whatever goes wrong, the answer is a status and a message; only a
  // peer that is gone or too slow gets nothing.
  void serve(Socket socket) {
    Future<?> deadline = null;
    try (socket) {
      try {
        deadline = deadlines.schedule(() -> {
          try {
            socket.close();  // ends a read or write that is blocked on it
          } catch (IOException ignored) {
            // closed already
          }
        }, CONNECTION_LIMIT_MS, TimeUnit.MILLISECONDS);
      } catch (Throwable e) {
        // no memory for it: the read time-out still holds
      }
      socket.setSoTimeout(READ_TIMEOUT_MS);
      InputStream in = socket.getInputStream();
      byte[] reply;
      try {
        reply = answer(new DataInputStream(in));
      } catch (Throwable e) {
        reply = status(SYSTEM_ERROR, "internal error: " + e);
      }
      OutputStream out = socket.getOutputStream();
      out.write(reply);
      out.flush();
      socket.shutdownOutput();
      drain(in);
    } catch (Throwable e) {
      // nothing more to answer to
    } finally {
      if (deadline != null) deadline.cancel(false);
    }
  }

  // Reads and drops what the peer still sends, until it closes: a socket closed with bytes
  // unread resets the connection, and a peer still writing its request would fail its write
  // before it reads the answer.
  static void drain(InputStream in) throws IOException {
    byte[] buf = new byte[8192];
    long left = MAX_DRAIN;
    for (int n; left > 0 && (n = in.read(buf, 0, (int) Math.min(buf.length, left))) >= 0; ) left -= n;
  }

  byte[] answer(DataInputStream in) throws IOException {
    try {
      int op = in.readUnsignedByte();
      ByteArrayOutputStream result = new ByteArrayOutputStream();
      DataOutputStream out = new DataOutputStream(result);
      out.writeByte(OK);
      handle(op, in, out);
      return result.toByteArray();
    } catch (Failure f) {
      return status(f.status, f.getMessage());
    } catch (EOFException e) {
      return status(ILLEGAL_ARGUMENT, "the request ends early");
    } catch (IOException e) {
      return status(SYSTEM_ERROR, "i/o error: " + e.getMessage());
    } catch (GeneralSecurityException | RuntimeException e) {
      return status(SYSTEM_ERROR, String.valueOf(e));
    }
  }

  static byte[] status(int status, String message) throws IOException {
    ByteArrayOutputStream reply = new ByteArrayOutputStream();
    DataOutputStream out = new DataOutputStream(reply);
    out.writeByte(status);
    writeText(out, String.valueOf(message));
    return reply.toByteArray();
  }

  void handle(int op, DataInputStream in, DataOutputStream out) throws Failure, IOException, GeneralSecurityException {
    switch (op) {
      case 1: {
        List<String> ids = enumerate();
        out.writeInt(ids.size());
        for (String id : ids) writeText(out, id);
        return;
      }
      case 2: {
        byte[] digest = readPart(in);
        String ref = readText(in);
        String password = readText(in);
        byte[] attrCert = readPart(in);
        X509Certificate cert = certificate(ref);
        PrivateKey key = privateKey(ref, password);
        if (attrCert.length > 0) {
          String[] f = attrCertificate(new String(attrCert, StandardCharsets.UTF_8).trim());
          if (f == null) throw new Failure(ILLEGAL_ARGUMENT, "not an attribute certificate");
          if (!f[3].equalsIgnoreCase(serial(cert))) {
            throw new Failure(INVALID_SIGNER_ATTRIBUTE_CERTIFICATE, "attribute certificate " + f[0] + " belongs to another holder");
          }
        }
        Signature s = Signature.getInstance("NONEwithECDSA");
        s.initSign(key);
        s.update(digest);
        byte[] der = cert.getEncoded();
        byte[] sig = s.sign();
        ByteBuffer blob = ByteBuffer.allocate(4 + der.length + sig.length);
        blob.putInt(der.length).put(der).put(sig);
        writePart(out, blob.array());
        return;
      }
      case 3:
        writeCertificate(out, certificate(readText(in)));
        return;
      case 4: {
        byte[] data = readPart(in);
        String ref = readText(in);
        String password = readText(in);
        X509Certificate cert;
        try {
          cert = (X509Certificate) CertificateFactory.getInstance("X.509")
              .generateCertificate(new ByteArrayInputStream(data));
        } catch (Exception e) {
          throw new Failure(ILLEGAL_ARGUMENT, "not a certificate");
        }
        KeyStore store = load(ref, password);
        java.security.cert.Certificate own = store.getCertificate(keyAlias(store));
        if (own == null || !own.getPublicKey().equals(cert.getPublicKey())) {
          throw new Failure(INVALID_SIGNER_CERTIFICATE, "the certificate does not match the container's key");
        }
        store(file(ref, ".cer").toPath(), cert.getEncoded());
        writeCertificate(out, cert);
        return;
      }
      case 5: {
        byte[] data = readPart(in);
        byte[] holderBytes = readPart(in);
        X509Certificate holder;
        try {
          holder = (X509Certificate) CertificateFactory.getInstance("X.509")
              .generateCertificate(new ByteArrayInputStream(holderBytes));
        } catch (Exception e) {
          throw new Failure(ILLEGAL_ARGUMENT, "the holder is not a certificate");
        }
        // The holder's own attribute certificates; those of other holders and lines that are no
        // attribute certificates are passed over.
        List<String[]> own = new ArrayList<>();
        for (String line : new String(data, StandardCharsets.UTF_8).split("\n")) {
          String[] f = attrCertificate(line.trim());
          if (f != null && f[3].equalsIgnoreCase(serial(holder))) own.add(f);
        }
        if (own.isEmpty()) {
          throw new Failure(INVALID_SIGNER_ATTRIBUTE_CERTIFICATE, "no attribute certificate of holder " + serial(holder));
        }
        out.writeInt(own.size());
        for (String[] f : own) {
          writeText(out, f[0]);
          out.writeLong(Long.parseLong(f[1]));
          out.writeLong(Long.parseLong(f[2]));
          writeText(out, f[4]);
          writeText(out, String.join("|", f));
        }
        return;
      }
      case 6: {
        byte[] data = readPart(in);
        byte[] blob = readPart(in);
        // Any signature may arrive here, not only ours: the certificate's length is taken on
        // trust only once it fits in what is there.
        ByteBuffer b = ByteBuffer.wrap(blob);
        int n = b.remaining() >= 4 ? b.getInt() : -1;
        if (n <= 0 || n > b.remaining()) throw new Failure(VALIDATION, "not a signature of this service");
        byte[] der = new byte[n];
        b.get(der);
        byte[] sig = new byte[b.remaining()];
        b.get(sig);
        boolean valid;
        try {
          X509Certificate cert = (X509Certificate) CertificateFactory.getInstance("X.509")
              .generateCertificate(new ByteArrayInputStream(der));
          Signature s = Signature.getInstance("NONEwithECDSA");
          s.initVerify(cert.getPublicKey());
          s.update(data);
          valid = s.verify(sig);
        } catch (GeneralSecurityException | RuntimeException e) {
          throw new Failure(VALIDATION, "not a signature of this service: " + e.getMessage());
        }
        if (!valid) throw new Failure(VALIDATION, "the signature does not match the data");
        writePart(out, new byte[0]);
        return;
      }
      default:
        throw new Failure(ILLEGAL_ARGUMENT, "unknown operation " + op);
    }
  }

  List<String> enumerate() {
    List<String> ids = new ArrayList<>();
    File[] serials = tokens.listFiles(File::isDirectory);
    if (serials == null) return ids;
    Arrays.sort(serials);
    for (File serial : serials) {
      File[] stores = serial.listFiles((d, n) -> n.endsWith(".p12"));
      if (stores == null) continue;
      Arrays.sort(stores);
      for (File store : stores) {
        String name = store.getName();
        ids.add(serial.getName() + ":" + name.substring(0, name.length() - 4));
      }
    }
    return ids;
  }

  File file(String ref, String suffix) throws Failure {
    String[] parts = ref.split(":", -1);
    if (parts.length != 2 || parts[0].isEmpty() || parts[1].isEmpty() || ref.contains("/") || ref.contains("..")) {
      throw new Failure(ILLEGAL_ARGUMENT, "bad container reference " + ref);
    }
    return new File(new File(tokens, parts[0]), parts[1] + suffix);
  }

  // A container that is missing or cannot be read is not found; only a key store that says so
  // reports a wrong password.
  KeyStore load(String ref, String password) throws Failure, GeneralSecurityException {
    byte[] bytes;
    try {
      bytes = readFile(file(ref, ".p12"));
    } catch (NoSuchFileException e) {
      throw new Failure(CONTAINER_NOT_FOUND, "container not found: " + ref);
    } catch (IOException e) {
      throw new Failure(CONTAINER_NOT_FOUND, "container " + ref + " can't be read: " + e.getMessage());
    }
    KeyStore store = KeyStore.getInstance("PKCS12");
    try {
      store.load(new ByteArrayInputStream(bytes), password.toCharArray());
    } catch (IOException e) {
      if (e.getCause() instanceof UnrecoverableKeyException) {
        throw new Failure(CONTAINER_PASSWORD_INVALID, "wrong password for " + ref);
      }
      throw new Failure(CONTAINER_NOT_FOUND, "container " + ref + " can't be read: " + e.getMessage());
    } catch (GeneralSecurityException e) {
      throw new Failure(CONTAINER_NOT_FOUND, "container " + ref + " can't be read: " + e.getMessage());
    }
    return store;
  }

  String keyAlias(KeyStore store) throws Failure, GeneralSecurityException {
    for (Enumeration<String> e = store.aliases(); e.hasMoreElements(); ) {
      String alias = e.nextElement();
      if (store.isKeyEntry(alias)) return alias;
    }
    throw new Failure(NO_SIGNER_KEY, "no key in the container");
  }

  PrivateKey privateKey(String ref, String password) throws Failure, GeneralSecurityException {
    KeyStore store = load(ref, password);
    try {
      return (PrivateKey) store.getKey(keyAlias(store), password.toCharArray());
    } catch (UnrecoverableKeyException e) {
      throw new Failure(CONTAINER_PASSWORD_INVALID, "wrong password for " + ref);
    }
  }

  X509Certificate certificate(String ref) throws Failure {
    if (!file(ref, ".p12").exists()) throw new Failure(CONTAINER_NOT_FOUND, "container not found: " + ref);
    byte[] der;
    try {
      der = readFile(file(ref, ".cer"));
    } catch (NoSuchFileException e) {
      throw new Failure(NO_SIGNER_CERTIFICATE, "no certificate in " + ref);
    } catch (IOException e) {
      throw new Failure(NO_SIGNER_CERTIFICATE, "the certificate of " + ref + " can't be read: " + e.getMessage());
    }
    try {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(der));
    } catch (GeneralSecurityException | RuntimeException e) {
      throw new Failure(INVALID_SIGNER_CERTIFICATE, "the certificate of " + ref + " is damaged: " + e.getMessage());
    }
  }

  static byte[] readFile(File f) throws IOException {
    try (InputStream in = Files.newInputStream(f.toPath())) {
      byte[] bytes = in.readNBytes(MAX_FILE + 1);
      if (bytes.length > MAX_FILE) throw new IOException(f.getName() + " is larger than " + MAX_FILE + " bytes");
      return bytes;
    }
  }

  // Written beside the target and renamed into place: a reader sees the old file or the new one.
  // The temporary file is the owner's alone (0600), and a name of its own per request.
  static void store(Path target, byte[] data) throws Failure {
    Path tmp = null;
    try {
      tmp = Files.createTempFile(target.getParent(), target.getFileName().toString(), ".tmp");
      Files.write(tmp, data);
      Files.move(tmp, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException e) {
      try {
        if (tmp != null) Files.deleteIfExists(tmp);
      } catch (IOException ignored) {
        // the failure below is the one to report
      }
      throw new Failure(SYSTEM_ERROR, "can't store " + target.getFileName() + ": " + e.getMessage());
    }
  }

  static String serial(X509Certificate cert) {
    return cert.getSerialNumber().toString(16).toUpperCase();
  }

  // The fields of an attribute certificate line, or null when it is none.
  static String[] attrCertificate(String line) {
    String[] f = line.split("\\|", 5);
    if (f.length != 5) return null;
    try {
      Long.parseLong(f[1]);
      Long.parseLong(f[2]);
    } catch (NumberFormatException e) {
      return null;
    }
    return f;
  }

  static void writeCertificate(DataOutputStream out, X509Certificate cert) throws IOException, GeneralSecurityException {
    Map<String, String> oids = new HashMap<>();
    oids.put("2.5.4.4", "SURNAME");
    oids.put("2.5.4.42", "GIVENNAME");
    oids.put("2.5.4.43", "INITIALS");
    oids.put("2.5.4.12", "T");
    oids.put("2.5.4.5", "SERIALNUMBER");
    oids.put("2.5.4.9", "STREET");
    oids.put("0.9.2342.19200300.100.1.1", "UID");
    Map<String, String> subject = new HashMap<>();
    LdapName name;
    try {
      name = new LdapName(cert.getSubjectX500Principal().getName(X500Principal.RFC2253, oids));
    } catch (javax.naming.InvalidNameException e) {
      throw new java.security.cert.CertificateParsingException("subject: " + e.getMessage());
    }
    for (Rdn rdn : name.getRdns()) {
      subject.put(rdn.getType().toUpperCase(), String.valueOf(rdn.getValue()));
    }
    writeText(out, serial(cert));
    out.writeLong(cert.getNotBefore().getTime() / 1000);
    out.writeLong(cert.getNotAfter().getTime() / 1000);
    for (String type : new String[] {"SERIALNUMBER", "GIVENNAME", "SURNAME", "INITIALS", "UID", "CN", "O", "C", "L",
             "STREET", "OU", "T"}) {
      writeText(out, subject.getOrDefault(type, ""));
    }
    writePart(out, cert.getEncoded());
  }

  static byte[] readPart(DataInputStream in) throws Failure, IOException {
    int n = in.readInt();
    if (n < 0) throw new Failure(ILLEGAL_ARGUMENT, "negative length " + n);
    if (n > MAX_PART) throw new Failure(ILLEGAL_ARGUMENT, "a part of " + n + " bytes is longer than " + MAX_PART);
    // Grows with the bytes that arrive, not with what the length promises.
    byte[] data = in.readNBytes(n);
    if (data.length != n) throw new EOFException();
    return data;
  }

  static String readText(DataInputStream in) throws Failure, IOException {
    return new String(readPart(in), StandardCharsets.UTF_8);
  }

  static void writePart(DataOutputStream out, byte[] data) throws IOException {
    out.writeInt(data.length);
    out.write(data);
  }

  static void writeText(DataOutputStream out, String text) throws IOException {
    writePart(out, text.getBytes(StandardCharsets.UTF_8));
  }
}
