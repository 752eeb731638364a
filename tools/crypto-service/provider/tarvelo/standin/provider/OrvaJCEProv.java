package tarvelo.standin.provider;

/** The stand-in provider package's marker: the crypto service refuses to start without it on its class path. */
public final class OrvaJCEProv {
  public static final String VERSION = "1.4.3";

  private OrvaJCEProv() {}
}
