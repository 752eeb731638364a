package tarvelo.standin.corvik;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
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

  static final class Failure extends Exception {
    final int status;

    Failure(int status, String message) {
      super(message);
      this.status = status;
    }
  }

  private final File tokens;

  CryptoService(File tokens) {
    this.tokens = tokens;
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
    while (true) {
      Socket socket = server.accept();
      Thread t = new Thread(() -> service.serve(socket));
      t.setDaemon(true);
      t.start();
    }
  }

  void serve(Socket socket) {
    try (socket) {
      DataInputStream in = new DataInputStream(socket.getInputStream());
      ByteArrayOutputStream reply = new ByteArrayOutputStream();
      DataOutputStream out = new DataOutputStream(reply);
      try {
        int op = in.readUnsignedByte();
        ByteArrayOutputStream result = new ByteArrayOutputStream();
        handle(op, in, new DataOutputStream(result));
        out.writeByte(OK);
        out.write(result.toByteArray());
      } catch (Failure f) {
        out.writeByte(f.status);
        writePart(out, String.valueOf(f.getMessage()).getBytes(StandardCharsets.UTF_8));
      } catch (IOException e) {
        return;  // the agent went away
      } catch (Exception e) {
        out.writeByte(SYSTEM_ERROR);
        writePart(out, String.valueOf(e).getBytes(StandardCharsets.UTF_8));
      }
      socket.getOutputStream().write(reply.toByteArray());
      socket.getOutputStream().flush();
    } catch (IOException e) {
      // nothing to answer to
    }
  }

  void handle(int op, DataInputStream in, DataOutputStream out) throws Exception {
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
        if (attrCert.length > 0) checkHolder(new String(attrCert, StandardCharsets.UTF_8).trim(), cert);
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
        String alias = keyAlias(store);
        if (!store.getCertificate(alias).getPublicKey().equals(cert.getPublicKey())) {
          throw new Failure(INVALID_SIGNER_CERTIFICATE, "the certificate does not match the container's key");
        }
        Files.write(file(ref, ".cer").toPath(), cert.getEncoded());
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
        List<String> lines = new ArrayList<>();
        for (String line : new String(data, StandardCharsets.UTF_8).split("\n")) {
          if (!line.trim().isEmpty()) lines.add(line.trim());
        }
        out.writeInt(lines.size());
        for (String line : lines) {
          String[] f = checkHolder(line, holder);
          writeText(out, f[0]);
          out.writeLong(Long.parseLong(f[1]));
          out.writeLong(Long.parseLong(f[2]));
          writeText(out, f[4]);
          writePart(out, line.getBytes(StandardCharsets.UTF_8));
        }
        return;
      }
      case 6: {
        byte[] data = readPart(in);
        byte[] blob = readPart(in);
        try {
          ByteBuffer b = ByteBuffer.wrap(blob);
          byte[] der = new byte[b.getInt()];
          b.get(der);
          byte[] sig = new byte[b.remaining()];
          b.get(sig);
          X509Certificate cert = (X509Certificate) CertificateFactory.getInstance("X.509")
              .generateCertificate(new ByteArrayInputStream(der));
          Signature s = Signature.getInstance("NONEwithECDSA");
          s.initVerify(cert.getPublicKey());
          s.update(data);
          if (s.verify(sig)) {
            writePart(out, new byte[0]);
            return;
          }
        } catch (Exception e) {
          // falls through to the verdict
        }
        throw new Failure(VALIDATION, "the signature does not match the data");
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

  KeyStore load(String ref, String password) throws Exception {
    File p12 = file(ref, ".p12");
    if (!p12.isFile()) throw new Failure(CONTAINER_NOT_FOUND, "container not found: " + ref);
    KeyStore store = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(p12)) {
      store.load(in, password.toCharArray());
    } catch (IOException e) {
      throw new Failure(CONTAINER_PASSWORD_INVALID, "wrong password for " + ref);
    }
    return store;
  }

  String keyAlias(KeyStore store) throws Exception {
    for (Enumeration<String> e = store.aliases(); e.hasMoreElements(); ) {
      String alias = e.nextElement();
      if (store.isKeyEntry(alias)) return alias;
    }
    throw new Failure(NO_SIGNER_KEY, "no key in the container");
  }

  PrivateKey privateKey(String ref, String password) throws Exception {
    KeyStore store = load(ref, password);
    return (PrivateKey) store.getKey(keyAlias(store), password.toCharArray());
  }

  X509Certificate certificate(String ref) throws Exception {
    if (!file(ref, ".p12").isFile()) throw new Failure(CONTAINER_NOT_FOUND, "container not found: " + ref);
    File cer = file(ref, ".cer");
    if (!cer.isFile()) throw new Failure(NO_SIGNER_CERTIFICATE, "no certificate in " + ref);
    try (InputStream in = new FileInputStream(cer)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  static String serial(X509Certificate cert) {
    return cert.getSerialNumber().toString(16).toUpperCase();
  }

  static String[] checkHolder(String line, X509Certificate holder) throws Failure {
    String[] f = line.split("\\|", 5);
    if (f.length != 5) throw new Failure(ILLEGAL_ARGUMENT, "not an attribute certificate: " + line);
    try {
      Long.parseLong(f[1]);
      Long.parseLong(f[2]);
    } catch (NumberFormatException e) {
      throw new Failure(ILLEGAL_ARGUMENT, "bad validity in attribute certificate " + f[0]);
    }
    if (!f[3].equalsIgnoreCase(serial(holder))) {
      throw new Failure(INVALID_SIGNER_ATTRIBUTE_CERTIFICATE, "attribute certificate " + f[0] + " belongs to another holder");
    }
    return f;
  }

  static void writeCertificate(DataOutputStream out, X509Certificate cert) throws Exception {
    Map<String, String> oids = new HashMap<>();
    oids.put("2.5.4.4", "SURNAME");
    oids.put("2.5.4.42", "GIVENNAME");
    oids.put("2.5.4.43", "INITIALS");
    oids.put("2.5.4.12", "T");
    oids.put("2.5.4.5", "SERIALNUMBER");
    oids.put("2.5.4.9", "STREET");
    oids.put("0.9.2342.19200300.100.1.1", "UID");
    Map<String, String> subject = new HashMap<>();
    for (Rdn rdn : new LdapName(cert.getSubjectX500Principal().getName(X500Principal.RFC2253, oids)).getRdns()) {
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

  static byte[] readPart(DataInputStream in) throws Exception {
    int n = in.readInt();
    if (n < 0) throw new Failure(ILLEGAL_ARGUMENT, "negative length");
    return in.readNBytes(n);
  }

  static String readText(DataInputStream in) throws Exception {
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
