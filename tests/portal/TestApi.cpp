#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include "portal/Api.h"
#include "portal/HttpRequest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PortalSession.h"
#include "tests/support/StoredSettings.h"
#include "tests/support/TestEnvironment.h"

class TestApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void baseAddress_data();
    void baseAddress();
    void plainHttpPortalIsNeverContacted();
    void requests_data();
    void requests();
    void keyRequestRelaysBothOutcomes();
    void overlappingRequestsBothAnswer();
    void executableServesVpnFolder();
};

namespace
{
enum class Call
{
    ApiKey,
    NewApiKey,
    Domains,
    VpnConfig
};

QJsonObject portalData()
{
    const QJsonArray files{QJsonObject{{QStringLiteral("name"), QStringLiteral("client.ovpn")},
                                       {QStringLiteral("text"), QStringLiteral("client\n")}}};
    return PortalSession::data({QJsonObject{{QStringLiteral("id"), 12},
                                            {QStringLiteral("name"), QStringLiteral("Plant")},
                                            {QStringLiteral("vpn_enable"), 1},
                                            {QStringLiteral("vpn_files"), files}}},
                               QStringLiteral("s3cret"));
}
} // namespace

void TestApi::initTestCase()
{
    installConnectionWarningCheck();
    QVERIFY(TestPortal::trustTestCertificateAuthority());
}

void TestApi::baseAddress_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("warned");
    const QString builtIn = QStringLiteral(LUMENBRIDGE_PORTAL_BASE_ADDRESS);
    QTest::newRow("no key: built-in address") << QVariant() << builtIn << false;
    QTest::newRow("blank key: built-in address") << QVariant(QStringLiteral("  ")) << builtIn << false;
    QTest::newRow("key with port") << QVariant(QStringLiteral("https://127.0.0.1:43210"))
                                   << QStringLiteral("https://127.0.0.1:43210") << false;
    QTest::newRow("trailing slash dropped")
        << QVariant(QStringLiteral("https://portal.test/")) << QStringLiteral("https://portal.test") << false;
    QTest::newRow("scheme in capitals") << QVariant(QStringLiteral("HTTPS://portal.test"))
                                        << QStringLiteral("HTTPS://portal.test") << false;
    // Anything but TLS would carry the credentials and the key in clear: the built-in address is used instead.
    QTest::newRow("http refused") << QVariant(QStringLiteral("http://portal.test")) << builtIn << true;
    QTest::newRow("http with credentials refused")
        << QVariant(QStringLiteral("http://user:pass@portal.test")) << builtIn << true;
    QTest::newRow("no scheme refused") << QVariant(QStringLiteral("portal.test")) << builtIn << true;
    QTest::newRow("other scheme refused") << QVariant(QStringLiteral("ftp://portal.test")) << builtIn << true;
    QTest::newRow("https without a host refused") << QVariant(QStringLiteral("https:///api")) << builtIn << true;
    QTest::newRow("https only inside refused")
        << QVariant(QStringLiteral("file:///tmp/https://portal.test")) << builtIn << true;
}

void TestApi::baseAddress()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    QFETCH(bool, warned);
    TestEnvironment environment;
    if (stored.isValid()) {
        StoredSettings::setValue(QStringLiteral("portal/base_address"), stored);
    }
    LogCapture log;
    QCOMPARE(Api::baseAddress(), expected);
    QCOMPARE(Api::baseAddress(), expected);
    int warnings = 0;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.text.startsWith(QLatin1String("Api::baseAddress(): \"Portal address refused, not https: "))) {
            ++warnings;
            QCOMPARE(line.type, QtWarningMsg);
            QVERIFY(!line.text.contains(QLatin1String("pass@")));
        }
    }
    // Once, not at every request.
    QCOMPARE(warnings, warned ? 1 : 0);
    // Reading it never writes it.
    QCOMPARE(StoredSettings::contains(QStringLiteral("portal/base_address")), stored.isValid());
}

void TestApi::plainHttpPortalIsNeverContacted()
{
    TestEnvironment environment;
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
    StoredSettings::setValue(QStringLiteral("portal/base_address"),
                             QStringLiteral("http://127.0.0.1:%1").arg(plain.serverPort()));
    HttpRequest::setTimeoutMsForTests(3000);
    Api api;
    QSignalSpy error(&api, &Api::onGetApiKeyError);
    api.getApiKey(QStringLiteral("alice"), QStringLiteral("s3cret"));
    // The answer comes from the built-in address (unreachable here), never from the plain server.
    QVERIFY(error.wait(10000));
    HttpRequest::setTimeoutMsForTests(0);
    QVERIFY(!plain.hasPendingConnections());
}

void TestApi::requests_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("domainId");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("answerSignal");

    QTest::newRow("log in with basic authorisation")
        << int(Call::ApiKey) << QString() << 0 << QByteArray("/api/v2/api_key") << "onGetApiKeySuccess";
    QTest::newRow("renew with the token header")
        << int(Call::NewApiKey) << QStringLiteral("k-1") << 0 << QByteArray("/api/v2/api_key") << "onGetNewApiKeyError";
    QTest::newRow("domain list") << int(Call::Domains) << QStringLiteral("k-2") << 0 << QByteArray("/api/v2/domain")
                                 << "onGetDomainsError";
    QTest::newRow("empty key is an empty header")
        << int(Call::Domains) << QString() << 0 << QByteArray("/api/v2/domain") << "onGetDomainsError";
    QTest::newRow("domain 12") << int(Call::VpnConfig) << QStringLiteral("k-3") << 12
                               << QByteArray("/api/v2/vpn/domain/12") << "onGetVpnDomainConfigError";
    QTest::newRow("domain 0 unchanged") << int(Call::VpnConfig) << QStringLiteral("k-3") << 0
                                        << QByteArray("/api/v2/vpn/domain/0") << "onGetVpnDomainConfigError";
    QTest::newRow("domain -5 unchanged") << int(Call::VpnConfig) << QStringLiteral("k-3") << -5
                                         << QByteArray("/api/v2/vpn/domain/-5") << "onGetVpnDomainConfigError";
}

void TestApi::requests()
{
    QFETCH(int, call);
    QFETCH(QString, key);
    QFETCH(int, domainId);
    QFETCH(QByteArray, path);
    QFETCH(QString, answerSignal);

    TestEnvironment environment;
    PortalSession session;
    QVERIFY(session.start(portalData()));
    TestPortal &portal = session.portal();

    Api api;
    QMap<QString, QSignalSpy *> spies;
    const QStringList signalNames{QStringLiteral("onGetApiKeySuccess"),
                                  QStringLiteral("onGetApiKeyError"),
                                  QStringLiteral("onGetNewApiKeySuccess"),
                                  QStringLiteral("onGetNewApiKeyError"),
                                  QStringLiteral("onGetDomainsSuccess"),
                                  QStringLiteral("onGetDomainsError"),
                                  QStringLiteral("onGetVpnDomainConfigSuccess"),
                                  QStringLiteral("onGetVpnDomainConfigError")};
    std::vector<std::unique_ptr<QSignalSpy>> owned;
    for (const QString &name : signalNames) {
        owned.push_back(
            std::make_unique<QSignalSpy>(&api, QByteArray("2" + name.toLatin1() + "(int,QString)").constData()));
        spies.insert(name, owned.back().get());
    }
    switch (static_cast<Call>(call)) {
    case Call::ApiKey:
        api.getApiKey(QStringLiteral("alice"), QStringLiteral("s3cret"));
        break;
    case Call::NewApiKey:
        api.getNewApiKey(key);
        break;
    case Call::Domains:
        api.getDomains(key);
        break;
    case Call::VpnConfig:
        api.getVpnDomainConfig(key, domainId);
        break;
    }
    QVERIFY(spies.value(answerSignal)->wait(10000));
    int total = 0;
    for (QSignalSpy *spy : spies) {
        total += spy->count();
    }
    QCOMPARE(total, 1);

    QCOMPARE(portal.requests().size(), 1);
    const TestPortal::Request request = portal.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, path);
    if (static_cast<Call>(call) == Call::ApiKey) {
        QCOMPARE(request.header("authorization"), QByteArray("Basic ") + QByteArray("alice:s3cret").toBase64());
        QVERIFY(!request.hasHeader("x-access-token"));
    } else {
        QVERIFY(request.hasHeader("x-access-token"));
        QCOMPARE(request.header("x-access-token"), key.toLatin1());
        QVERIFY(!request.hasHeader("authorization"));
    }
}

void TestApi::keyRequestRelaysBothOutcomes()
{
    TestEnvironment environment;
    PortalSession session;
    QVERIFY(session.start(portalData()));
    TestPortal &portal = session.portal();
    Api api;
    QSignalSpy success(&api, &Api::onGetApiKeySuccess);
    QSignalSpy error(&api, &Api::onGetApiKeyError);

    LogCapture log;
    api.getApiKey(QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(success.wait(10000));
    QCOMPARE(success.first().at(0).toInt(), 200);
    const QString body = success.first().at(1).toString();
    const QString key = portal.lastIssuedKey();
    QVERIFY(body.contains(key));
    // The key reply is printed outside the log filters, its key masked.
    QString masked = QString(body).replace(key, key.left(4) + QChar(0x2026) + QStringLiteral("(32)"));
    QCOMPARE(key.size(), 32);
    QVERIFY(
        log.contains(QLatin1Char('"') + masked.replace(QLatin1Char('"'), QStringLiteral("\\\"")) + QLatin1Char('"')));
    QVERIFY(!log.texts().join(QLatin1Char('\n')).contains(key));

    api.getApiKey(QStringLiteral("alice"), QStringLiteral("wrong"));
    QVERIFY(error.wait(10000));
    QCOMPARE(error.first().at(0).toInt(), 401);
    QCOMPARE(error.first().at(1).toString(), QString());
    QCOMPARE(success.count(), 1);
}

void TestApi::overlappingRequestsBothAnswer()
{
    TestEnvironment environment;
    PortalSession session;
    QVERIFY(session.start(portalData()));
    TestPortal &portal = session.portal();
    Api api;
    QSignalSpy key(&api, &Api::onGetApiKeySuccess);
    api.getApiKey(QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(key.wait(10000));
    const QString apiKey = portal.lastIssuedKey();

    QSignalSpy domains(&api, &Api::onGetDomainsSuccess);
    QSignalSpy domainsError(&api, &Api::onGetDomainsError);
    api.getDomains(apiKey);
    api.getDomains(apiKey);
    QTRY_COMPARE_WITH_TIMEOUT(domains.count(), 2, 10000);
    QCOMPARE(domainsError.count(), 0);
    for (const QList<QVariant> &answer : domains) {
        QCOMPARE(answer.at(0).toInt(), 200);
        const QJsonObject reply = QJsonDocument::fromJson(answer.at(1).toString().toUtf8()).object();
        QCOMPARE(
            reply.value(QStringLiteral("domains")).toArray().first().toObject().value(QStringLiteral("id")).toInt(),
            12);
    }
}

void TestApi::executableServesVpnFolder()
{
    TestEnvironment environment;
    QDir folder(environment.path());
    QVERIFY(folder.mkpath(QStringLiteral("profiles/12")));
    const QByteArray profile = "client\ndev tun\nca ca.crt\n";
    const QByteArray authority = "-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n";
    const QMap<QString, QByteArray> files{{QStringLiteral("client.ovpn"), profile},
                                          {QStringLiteral("ca.crt"), authority}};
    for (auto file = files.cbegin(); file != files.cend(); ++file) {
        QFile out(folder.filePath(QStringLiteral("profiles/12/") + file.key()));
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file.value()), qint64(file.value().size()));
    }
    QJsonObject data = portalData();
    QJsonObject domain = data.value(QStringLiteral("domains")).toArray().first().toObject();
    domain.remove(QStringLiteral("vpn_files"));
    domain.insert(QStringLiteral("vpn_folder"), QStringLiteral("profiles/12"));
    data.insert(QStringLiteral("domains"), QJsonArray{domain});
    QFile dataFile(folder.filePath(QStringLiteral("portal.json")));
    QVERIFY(dataFile.open(QIODevice::WriteOnly));
    QVERIFY(dataFile.write(QJsonDocument(data).toJson()) > 0);
    dataFile.close();

    QProcess server;
    server.start(QStringLiteral(TESTPORTAL_EXECUTABLE), {QStringLiteral("--data"), dataFile.fileName()});
    QVERIFY(server.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() != QProcess::Running, 10000);
    const QByteArray line = server.readLine().trimmed();
    QVERIFY2(line.startsWith("port "), line.constData());
    StoredSettings::setValue(QStringLiteral("portal/base_address"),
                             QStringLiteral("https://127.0.0.1:") + QString::fromLatin1(line.mid(5)));

    Api api;
    QSignalSpy key(&api, &Api::onGetApiKeySuccess);
    api.getApiKey(QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(key.wait(10000));
    const QString apiKey = QJsonDocument::fromJson(key.first().at(1).toString().toLatin1())
                               .object()
                               .value(QStringLiteral("authentication"))
                               .toObject()
                               .value(QStringLiteral("api_key"))
                               .toString();
    QVERIFY(!apiKey.isEmpty());

    QSignalSpy config(&api, &Api::onGetVpnDomainConfigSuccess);
    api.getVpnDomainConfig(apiKey, 12);
    QVERIFY(config.wait(10000));
    const QJsonArray served = QJsonDocument::fromJson(config.first().at(1).toString().toLatin1())
                                  .object()
                                  .value(QStringLiteral("files"))
                                  .toArray();
    QCOMPARE(served.size(), files.size());
    for (const QJsonValue &value : served) {
        const QJsonObject file = value.toObject();
        const QByteArray contents = QByteArray::fromBase64(file.value(QStringLiteral("file")).toString().toLatin1());
        QCOMPARE(contents, files.value(file.value(QStringLiteral("name")).toString()));
        QCOMPARE(file.value(QStringLiteral("md5")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Md5).toHex()));
    }

    server.kill();
    QVERIFY(server.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestApi)
#include "TestApi.moc"
