#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>

#include "controller/Orv.h"
#include "core/Log.h"
#include "portal/ApiDevice.h"
#include "portal/HttpRequest.h"
#include "tests/support/HostileFolder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OrvDriver.h"
#include "tests/support/PortalSession.h"
#include "tests/support/TestEnvironment.h"
#include "tools/testportal/TestPortal.h"

namespace
{
constexpr int waitMs = 10000;

QJsonObject device(int id, int domainId, int vpnStatus)
{
    return PortalSession::deviceAt(id, domainId, vpnStatus, QStringLiteral("127.0.0.1"));
}

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QJsonObject file(const QString &name, const QByteArray &contents, const QString &md5 = QString())
{
    return {{"name", name},
            {"file", QString::fromLatin1(contents.toBase64())},
            {"md5", md5.isNull() ? md5Of(contents) : md5}};
}

QByteArray filesBody(const QJsonArray &files)
{
    return QJsonDocument(QJsonObject{{"files", files}}).toJson(QJsonDocument::Compact);
}

const QByteArray profile = "client\ndev tun\nproto udp\nremote 127.0.0.1 9\nauth-user-pass\n";
const QByteArray otherProfile = "client\ndev tun\nproto udp\nremote 127.0.0.1 7\nauth-user-pass\n";
const QByteArray credentials = "vpn-user\nvpn-password";
const QString newWorkerLine = QStringLiteral("OrvVpn::start(): \"New worker thread\"");

// The client that carries the configuration request the controller sent last.
Api *configRequestOf(const Orv &orv)
{
    const QList<Api *> requests = orv.findChildren<Api *>(QStringLiteral("configRequest"));
    return requests.isEmpty() ? nullptr : requests.last();
}

int ignoredReplies(const LogCapture &log)
{
    const QString prefix =
        QStringLiteral("Orv::isReplyOfCurrentStart(): \"Reply of an earlier or cancelled start ignored");
    int count = 0;
    for (const QString &text : log.texts()) {
        count += text.startsWith(prefix) ? 1 : 0;
    }
    return count;
}

// The profile the last accepted configuration wrote, while its start is under way.
QByteArray writtenProfile()
{
    QFile file(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/client.ovpn"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

enum class StaleReply
{
    AfterNew,
    BeforeNew,
    Never
};

enum Outcome
{
    NotAuthenticated,
    InvalidDomain,
    DeviceOffline
};
} // namespace

// Every way a tunnel start is refused before a tunnel runs: the checks of the device and each fault of the
// downloaded configuration. The road to a running tunnel is in TestOrvTunnel.
class TestOrvVpnStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refusedStart_data();
    void refusedStart();
    void badConfiguration_data();
    void badConfiguration();
    void profileFolderOthersCouldChange_data();
    void profileFolderOthersCouldChange();
    void logHoldsNoSecrets();
    void lastDeviceWithoutOne();
    void logoutDisownsConfigurationInFlight();
    void repliesMatchTheirStart_data();
    void repliesMatchTheirStart();

private:
    bool startPortal();

    TestEnvironment *m_environment = nullptr;
    PortalSession *m_session = nullptr;
    TestPortal *m_portal = nullptr;
};

void TestOrvVpnStart::initTestCase()
{
    installConnectionWarningCheck();
    QVERIFY(TestPortal::trustTestCertificateAuthority());
}

void TestOrvVpnStart::init()
{
    m_environment = new TestEnvironment;
    m_session = new PortalSession;
    m_portal = &m_session->portal();
}

void TestOrvVpnStart::cleanup()
{
    delete m_session;
    m_session = nullptr;
    m_portal = nullptr;
    delete m_environment;
    m_environment = nullptr;
}

bool TestOrvVpnStart::startPortal()
{
    const QJsonArray domains{
        QJsonObject{{"id", 1},
                    {"name", "with VPN"},
                    {"vpn_enable", 1},
                    {"devices", QJsonArray{device(10, 1, 1), device(11, 1, 0)}},
                    {"vpn_files",
                     QJsonArray{QJsonObject{{"name", "client.ovpn"}, {"text", QString::fromLatin1(profile)}},
                                QJsonObject{{"name", "credentials.txt"}, {"text", QString::fromLatin1(credentials)}}}}},
        QJsonObject{{"id", 2}, {"name", "without VPN"}, {"vpn_enable", 0}, {"devices", QJsonArray{device(20, 2, 1)}}},
        QJsonObject{
            {"id", 3},
            {"name", "other VPN"},
            {"vpn_enable", 1},
            {"devices", QJsonArray{device(30, 3, 1)}},
            {"vpn_files",
             QJsonArray{QJsonObject{{"name", "client.ovpn"}, {"text", QString::fromLatin1(otherProfile)}},
                        QJsonObject{{"name", "credentials.txt"}, {"text", QString::fromLatin1(credentials)}}}}}};
    return m_session->start(PortalSession::data(domains));
}

void TestOrvVpnStart::refusedStart_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("windowClosed");
    QTest::addColumn<int>("deviceId");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("line");

    QTest::newRow("not authenticated") << false << false << 10 << int(NotAuthenticated) << "Not authenticated";
    // Closing the window drops the key: the start and the domain load answer as they do without a login.
    QTest::newRow("window closed after a login") << true << true << 10 << int(NotAuthenticated) << "Not authenticated";
    QTest::newRow("unknown device") << true << false << 999 << int(InvalidDomain) << "Domain is NULL";
    QTest::newRow("domain without VPN") << true << false << 20 << int(InvalidDomain) << "Domain has not the VPN";
    QTest::newRow("offline device") << true << false << 11 << int(DeviceOffline) << "Device is OFFLINE";
}

void TestOrvVpnStart::refusedStart()
{
    QFETCH(bool, loggedIn);
    QFETCH(bool, windowClosed);
    QFETCH(int, deviceId);
    QFETCH(int, outcome);
    QFETCH(QString, line);

    QVERIFY(startPortal());
    Orv orv;
    if (loggedIn) {
        QVERIFY(OrvDriver::logIn(orv, waitMs));
    }
    if (windowClosed) {
        orv.m_exit();
    }
    OrvVpn *vpn = OrvDriver::vpnOf(&orv);
    QSignalSpy notAuthenticated(&orv, &Orv::onVpnStartNotAuthenticated);
    QSignalSpy invalidDomain(&orv, &Orv::onVpnStartInvalidDomain);
    QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
    QSignalSpy disconnected(vpn, &OrvVpn::onDisconnected);
    LogCapture log;

    orv.startVpnDevice(deviceId);
    QCOMPARE(log.count(LogCapture::line("Orv::startVpnDevice", line)), 1);
    QCOMPARE(notAuthenticated.count(), outcome == NotAuthenticated ? 1 : 0);
    QCOMPARE(invalidDomain.count(), outcome == InvalidDomain ? 1 : 0);
    QCOMPARE(disconnected.count(), outcome == DeviceOffline ? 1 : 0);
    QCOMPARE(vpn->getStatus(), 1);

    // A request would have gone out before this later one: none did.
    m_portal->clearRequests();
    QSignalSpy domainFailure(&orv, &Orv::onLoadDomainsError);
    QSignalSpy domainSuccess(&orv, &Orv::onLoadDomainsSuccess);
    orv.loadDomains();
    if (loggedIn && !windowClosed) {
        QVERIFY(domainSuccess.wait(waitMs));
        for (const TestPortal::Request &request : m_portal->requests()) {
            QVERIFY(request.route != TestPortal::Route::VpnConfig);
        }
    } else {
        QCOMPARE(domainFailure.count(), 1);
    }
    QCOMPARE(configError.count(), 0);
}

void TestOrvVpnStart::badConfiguration_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("malformed");
    QTest::addColumn<QString>("line");

    const QJsonObject goodProfile = file("client.ovpn", profile);
    const QJsonObject goodCredentials = file("credentials.txt", credentials);
    const QString upperMd5 = md5Of(profile).toUpper();

    QTest::newRow("status 204") << 204 << QByteArray() << false << "Status not 200 (204)";
    QTest::newRow("status 404 is a failed request, not logged") << 404 << QByteArray("{}") << false << QString();
    QTest::newRow("not an object") << 200 << QByteArray("[1, 2]") << false << "Doc is not object";
    QTest::newRow("does not parse") << 0 << QByteArray() << true << "Doc is not object";
    QTest::newRow("no files") << 200 << QByteArray(R"({"file": []})") << false << "Doc not contains files";
    QTest::newRow("wrong md5") << 200 << filesBody({file("client.ovpn", profile, md5Of("other")), goodCredentials})
                               << false << "Wrong md5 for client.ovpn " + md5Of(profile) + " != " + md5Of("other");
    QTest::newRow("upper-case md5") << 200 << filesBody({file("client.ovpn", profile, upperMd5), goodCredentials})
                                    << false << "Wrong md5 for client.ovpn " + md5Of(profile) + " != " + upperMd5;
    QTest::newRow("credentials md5 checked too")
        << 200 << filesBody({goodProfile, file("credentials.txt", credentials, md5Of("x"))}) << false
        << "Wrong md5 for credentials.txt " + md5Of(credentials) + " != " + md5Of("x");
    // Passes with the digest of the text's Latin-1 form, as portals have long computed it.
    const QByteArray accented = "vpn-user\nsécret";
    const QString textMd5 = md5Of(QString::fromUtf8(accented).toLatin1());
    QTest::newRow("digest of the text form")
        << 200 << filesBody({file("ca.crt", "x"), file("credentials.txt", accented, textMd5)}) << false
        << "Config file path empty: ";
    // The password is not logged, only the shape of the text.
    QTest::newRow("credentials with three lines")
        << 200 << filesBody({goodProfile, file("credentials.txt", credentials + "\n")}) << false
        << "Credentials are not 2: 3 lines";
    QTest::newRow("no client.ovpn") << 200 << filesBody({file("ca.crt", "CERT"), goodCredentials}) << false
                                    << "Config file path empty: ";
    QTest::newRow("empty user name") << 200 << filesBody({goodProfile, file("credentials.txt", "\nvpn-password")})
                                     << false << "Username or password is empty";
    QTest::newRow("no credentials") << 200 << filesBody({goodProfile}) << false << "Username or password is empty";
    QTest::newRow("traversal name") << 200 << filesBody({file("../evil.ovpn", "x"), goodProfile, goodCredentials})
                                    << false << "File name refused: ../evil.ovpn";
    QTest::newRow("absolute name") << 200 << filesBody({goodProfile, file("/tmp/evil.ovpn", "x"), goodCredentials})
                                   << false << "File name refused: /tmp/evil.ovpn";
    QTest::newRow("drive name") << 200 << filesBody({file("C:evil", "x"), goodCredentials}) << false
                                << "File name refused: C:evil";
    QTest::newRow("empty name") << 200 << filesBody({file("", "x"), goodCredentials}) << false << "File name refused: ";
}

void TestOrvVpnStart::badConfiguration()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, malformed);
    QFETCH(QString, line);

    QVERIFY(startPortal());
    TestPortal::Behaviour behaviour;
    behaviour.status = status;
    behaviour.body = body;
    behaviour.malformedBody = malformed;
    m_portal->setBehaviour(TestPortal::Route::VpnConfig, behaviour);

    Orv orv;
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    OrvVpn *vpn = OrvDriver::vpnOf(&orv);
    QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
    QSignalSpy disconnected(vpn, &OrvVpn::onDisconnected);
    LogCapture log;
    orv.startVpnDevice(10);
    QVERIFY(log.contains(LogCapture::line("Orv::startVpnDevice", QStringLiteral("Getting VPN domain config..."))));
    QVERIFY(configError.wait(waitMs));
    QCOMPARE(configError.count(), 1);

    QStringList configLines;
    for (const QString &text : log.texts()) {
        if (text.startsWith(QLatin1String("Orv::getVpnDomainConfigSuccess(): "))) {
            configLines.append(text);
        }
    }
    if (line.isNull()) {
        QCOMPARE(configLines, QStringList());
    } else {
        QCOMPARE(configLines, QStringList{LogCapture::line("Orv::getVpnDomainConfigSuccess", line)});
    }
    QVERIFY(!log.texts().join(QLatin1Char('\n')).contains(QLatin1String("vpn-password")));

    // Nothing reached the tunnel object: no stop, no start.
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(vpn->getStatus(), 1);
    QCOMPARE(log.count(QStringLiteral("OrvVpn::start(): \"New worker thread\"")), 0);

    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // What a failed configuration wrote is removed again: its keys must not stay on disk.
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), QStringList());
    QVERIFY(!QFile::exists(folder + QStringLiteral("/../evil.ovpn")));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/evil.ovpn")));
    QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("credentials.txt"))));
}

void TestOrvVpnStart::profileFolderOthersCouldChange_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("profile folder is a link") << int(HostileFolder::Link);
    QTest::newRow("profile folder of another user") << int(HostileFolder::ForeignOwned);
    QTest::newRow("profile folder writable by everyone") << int(HostileFolder::WritableByAll);
    QTest::newRow("data folder of another user") << int(HostileFolder::InForeignBase);
}

// The keys go nowhere another user could reach or redirect, and root changes no mode through a link.
void TestOrvVpnStart::profileFolderOthersCouldChange()
{
    QFETCH(int, kind);
    const HostileFolder::Planted planted = HostileFolder::plant(HostileFolder::Kind(kind),
                                                                m_environment->path() + QStringLiteral("/data"),
                                                                QStringLiteral("Orvane/Lumenbridge"));
    QVERIFY(!planted.reached.isEmpty());
    qputenv("XDG_DATA_HOME", QFile::encodeName(planted.base));
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCOMPARE(folder, planted.base + QStringLiteral("/Orvane/Lumenbridge"));
    const int modeBefore = HostileFolder::modeOf(planted.reached);

    QVERIFY(startPortal());
    Orv orv;
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
    LogCapture log;
    orv.startVpnDevice(10);
    QVERIFY(configError.wait(waitMs));
    QVERIFY(log.contains(
        LogCapture::line("Orv::getVpnDomainConfigSuccess", QStringLiteral("Fail to create dir") + folder)));
    bool reasonLogged = false;
    for (const QString &text : log.texts()) {
        reasonLogged =
            reasonLogged
            || text.startsWith(QLatin1String("Orv::getVpnDomainConfigSuccess(): \"Profile folder refused: "));
    }
    QVERIFY(reasonLogged);
    QCOMPARE(log.count(QStringLiteral("OrvVpn::start(): \"New worker thread\"")), 0);
    QCOMPARE(QDir(planted.reached).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(HostileFolder::modeOf(planted.reached), modeBefore);
}

// Everything logged at the default level on the way to a tunnel: the key replies, the domain list with the
// devices' keys, the VPN configuration with its files, and a device request with its key in the URL.
void TestOrvVpnStart::logHoldsNoSecrets()
{
    const QString deviceKey = QStringLiteral("device-key-0123456789abcdef");
    const QByteArray privateKey =
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    const QByteArray profileWithKey = profile + "<key>\n" + privateKey + "</key>\n";
    // Three lines: the configuration fails after it was logged, before any tunnel starts.
    const QByteArray tunnelCredentials = "vpn-user\nvpn-password-4711\n";
    QJsonObject withKey = PortalSession::device(10, QStringLiteral("keyed"), 1, 1, 1);
    withKey.insert(QStringLiteral("api_key"), deviceKey);
    const QJsonArray domains{QJsonObject{
        {"id", 1},
        {"name", "with VPN"},
        {"vpn_enable", 1},
        {"devices", QJsonArray{withKey}},
        {"vpn_files",
         QJsonArray{QJsonObject{{"name", "client.ovpn"}, {"base64", QString::fromLatin1(profileWithKey.toBase64())}},
                    QJsonObject{{"name", "credentials.txt"},
                                {"base64", QString::fromLatin1(tunnelCredentials.toBase64())}}}}}};
    const QString password = QStringLiteral("portal-password-0815");
    QVERIFY(m_session->start(PortalSession::data(domains, password)));
    debugLevel = 4;
    debugModule = QStringLiteral("all");

    LogCapture log;
    {
        Orv orv;
        QVERIFY(OrvDriver::logIn(orv, waitMs, password));
        QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
        orv.startVpnDevice(10);
        QVERIFY(configError.wait(waitMs));
        ApiDevice device;
        QSignalSpy answered(&device, &ApiDevice::onGetRemoteAccessError);
        device.getRemoteAccess(m_portal->hostAndPort(), deviceKey, 1);
        QVERIFY(answered.wait(waitMs));
    }
    const QString text = log.texts().join(QLatin1Char('\n'));
    const QString apiKey = m_portal->lastIssuedKey();
    QVERIFY(!apiKey.isEmpty());
    const QStringList secrets{apiKey,
                              deviceKey,
                              password,
                              QStringLiteral("vpn-password-4711"),
                              QString::fromLatin1(privateKey.mid(28, 32)),
                              QString::fromLatin1(profileWithKey.toBase64()).left(40),
                              QString::fromLatin1(tunnelCredentials.toBase64())};
    for (const QString &secret : secrets) {
        QVERIFY2(!text.contains(secret), qPrintable(secret));
    }
    // The lines are all still there, their secrets masked.
    const QString ellipsis(QChar(0x2026));
    QVERIFY(text.contains(QStringLiteral("api_key\\\":\\\"") + apiKey.left(4) + ellipsis + QStringLiteral("(32)")));
    QVERIFY(text.contains(QStringLiteral("api_key\\\":\\\"") + deviceKey.left(4) + ellipsis
                          + QStringLiteral("(%1)").arg(deviceKey.size())));
    QVERIFY(text.contains(QStringLiteral("\\\"file\\\":\\\"") + QString::fromLatin1(profileWithKey.toBase64()).left(4)
                          + ellipsis));
    QVERIFY(text.contains(QStringLiteral("?api_key=") + deviceKey.left(4) + ellipsis));
    QCOMPARE(
        log.count(LogCapture::line("Orv::getVpnDomainConfigSuccess", QStringLiteral("Credentials are not 2: 3 lines"))),
        1);
}

void TestOrvVpnStart::lastDeviceWithoutOne()
{
    QVERIFY(startPortal());
    Orv orv;
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    OrvVpn *vpn = OrvDriver::vpnOf(&orv);
    QStringList events;
    connect(vpn, &OrvVpn::onConnecting, this, [&](int id) { events.append(QStringLiteral("connecting %1").arg(id)); });
    connect(&orv, &Orv::onVpnStartInvalidDomain, this, [&] { events.append(QStringLiteral("invalid domain")); });
    orv.startVpnLastDevice(true);
    QCOMPARE(events, (QStringList{"connecting -1", "invalid domain"}));
    orv.startVpnLastDevice(false);
    QCOMPARE(events, (QStringList{"connecting -1", "invalid domain", "invalid domain"}));
}

void TestOrvVpnStart::logoutDisownsConfigurationInFlight()
{
    QVERIFY(startPortal());
    TestPortal::Behaviour late;
    late.delayMs = 500;
    m_portal->setBehaviour(TestPortal::Route::VpnConfig, late);
    Orv orv;
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    OrvVpn *vpn = OrvDriver::vpnOf(&orv);
    QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
    QSignalSpy connecting(vpn, &OrvVpn::onConnecting);
    LogCapture log;

    orv.startVpnDevice(10);
    // Connected after the controller: when it fires, the controller has handled the reply.
    QSignalSpy reply(configRequestOf(orv), &Api::onGetVpnDomainConfigSuccess);
    orv.logout();
    // The good configuration still arrives; it must not bring a tunnel up after the logout, nor tell the page
    // anything: the logout has already ended the start.
    QVERIFY(reply.wait(waitMs));
    QCOMPARE(ignoredReplies(log), 1);
    QCOMPARE(configError.count(), 0);
    QCOMPARE(log.count(QStringLiteral("OrvVpn::start(): \"New worker thread\"")), 0);
    QCOMPARE(connecting.count(), 0);
    QCOMPARE(vpn->getStatus(), 1);
    QVERIFY(!orv.property("auth").value<Auth *>()->isAuthenticated());

    // After a new login a start goes through to the tunnel object again.
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    m_portal->resetBehaviours();
    orv.startVpnDevice(10);
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("OrvVpn::start(): \"New worker thread\"")), 1, waitMs);
    orv.stopVpn();
    QTRY_COMPARE_WITH_TIMEOUT(vpn->getStatus(), 1, waitMs);
}

void TestOrvVpnStart::repliesMatchTheirStart_data()
{
    QTest::addColumn<bool>("stopBetween");
    QTest::addColumn<int>("stale");

    QTest::newRow("stop, new reply first") << true << int(StaleReply::AfterNew);
    QTest::newRow("stop, stale reply first") << true << int(StaleReply::BeforeNew);
    QTest::newRow("stop, stale request never answered") << true << int(StaleReply::Never);
    QTest::newRow("new reply first") << false << int(StaleReply::AfterNew);
    QTest::newRow("stale reply first") << false << int(StaleReply::BeforeNew);
    QTest::newRow("stale request never answered") << false << int(StaleReply::Never);
}

// Device 30 (domain 3) is asked for, then device 10 (domain 1): whatever the order of the replies, only domain 1's
// configuration starts a tunnel, for device 10, and the stale reply tells the page nothing.
void TestOrvVpnStart::repliesMatchTheirStart()
{
    QFETCH(bool, stopBetween);
    QFETCH(int, stale);

    QVERIFY(startPortal());
    TestPortal::Behaviour held;
    held.hold = true;
    m_portal->setBehaviour(TestPortal::Route::VpnConfig, held);
    Orv orv;
    QVERIFY(OrvDriver::logIn(orv, waitMs));
    OrvVpn *vpn = OrvDriver::vpnOf(&orv);
    QSignalSpy configError(&orv, &Orv::onVpnStartGetConfigError);
    // The files go when their tunnel ends (here at once: nothing answers at the profile's remote), so the profile
    // a start used is read as it starts.
    QList<QByteArray> startedProfiles;
    connect(vpn, &OrvVpn::onConnecting, this, [&] { startedProfiles.append(writtenProfile()); });
    // Connected after the controller: each reply has been handled when it is counted here.
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const auto watchReplies = [&](Api *request) {
        spies.push_back(std::make_unique<QSignalSpy>(request, &Api::onGetVpnDomainConfigSuccess));
        spies.push_back(std::make_unique<QSignalSpy>(request, &Api::onGetVpnDomainConfigError));
    };
    const auto replies = [&] {
        int count = 0;
        for (const auto &spy : spies) {
            count += spy->count();
        }
        return count;
    };
    LogCapture log;
    m_portal->clearRequests();

    // A request never answered ends at the client's time-out, as an error.
    if (stale == int(StaleReply::Never)) {
        HttpRequest::setTimeoutMsForTests(1000);
    }
    orv.startVpnDevice(30);
    watchReplies(configRequestOf(orv));
    HttpRequest::setTimeoutMsForTests(0);
    QTRY_COMPARE_WITH_TIMEOUT(m_portal->requests().size(), 1, waitMs);
    QCOMPARE(m_portal->requests().at(0).path, QByteArray("/api/v2/vpn/domain/3"));
    if (stopBetween) {
        orv.stopVpn();
    }
    orv.startVpnDevice(10);
    watchReplies(configRequestOf(orv));
    QTRY_COMPARE_WITH_TIMEOUT(m_portal->requests().size(), 2, waitMs);
    QCOMPARE(m_portal->requests().at(1).path, QByteArray("/api/v2/vpn/domain/1"));

    if (stale == int(StaleReply::BeforeNew)) {
        QVERIFY(m_portal->releaseHeld(0));
        QTRY_COMPARE_WITH_TIMEOUT(replies(), 1, waitMs);
        QCOMPARE(log.count(newWorkerLine), 0);
    }
    QVERIFY(m_portal->releaseHeld(1));
    QTRY_COMPARE_WITH_TIMEOUT(log.count(newWorkerLine), 1, waitMs);
    QCOMPARE(vpn->deviceId, 10);
    if (stale == int(StaleReply::AfterNew)) {
        QVERIFY(m_portal->releaseHeld(0));
    }
    // The stale reply, or the time-out of its request, is the last event.
    QTRY_COMPARE_WITH_TIMEOUT(replies(), 2, waitMs);

    QCOMPARE(configError.count(), 0);
    QCOMPARE(log.count(newWorkerLine), 1);
    QCOMPARE(vpn->deviceId, 10);
    QTRY_COMPARE_WITH_TIMEOUT(startedProfiles, QList<QByteArray>{profile}, waitMs);
    QCOMPARE(ignoredReplies(log), 1);
    orv.stopVpn();
    QTRY_COMPARE_WITH_TIMEOUT(vpn->getStatus(), 1, waitMs);
}

QTEST_MAIN(TestOrvVpnStart)
#include "TestOrvVpnStart.moc"
