// The fax monitor relaying by itself, with no kavrel-s anywhere: datagrams
// to several destinations and JSON messages through a real mosquitto broker
// (plain with a password, and TLS with a CA made here), and what it says
// when the broker is away, refuses it or the settings cannot be used.

#include "components/shiftjis.h"
#include "core/reception.h"
#include "mqtt/mqttclient.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

namespace {

const QString Topic = QStringLiteral("kavrel/fax/received");

QByteArray fields(const QList<QByteArray> &values)
{
    return TestSupport::MonitorProcess::fields(values);
}

const QByteArray Posted = fields({"2026:12:07 06:38:44", "81 3 1234 5678", "0312345678",
                                     "\xef\xbe\x94\xef\xbe\x8f\xef\xbe\x80\xef\xbe\x9e", "2", ""});
const QString Line = QStringLiteral("2026/12/07 06:38:44,81 3 1234 5678,0312345678,ﾔﾏﾀﾞ,2,OK");

// A broker that takes connections and publications (MQTT 3.1.1, QoS 1) and
// acknowledges them only when told to, for what a real one will not do on
// cue: lose the connection with a publication taken but not acknowledged.
class FakeBroker
{
public:
    FakeBroker()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                ++connections;
                connected.append(m_clock.elapsed());
                m_client = client;
                if (!accepting) {
                    client->abort();
                    continue;
                }
                QObject::connect(client, &QTcpSocket::readyRead, client, [this, client] { read(client); });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void dropConnection()
    {
        droppedAt = m_clock.elapsed();
        m_client->abort();
    }
    qint64 droppedAt = 0;

    int connections = 0;
    QList<qint64> connected; // when each connection came, in milliseconds
    bool accepting = true;   // connections are cut at once otherwise
    int refusing = 0;        // this many logins are refused
    bool acknowledging = false;
    QList<QByteArray> published; // payloads, as they came
    QList<QByteArray> refusedTopics; // subscriptions answered 0x80

private:
    void read(QTcpSocket *client)
    {
        QByteArray &buffer = m_buffers[client];
        buffer += client->readAll();
        for (;;) {
            // The fixed header: type and flags, then the remaining length.
            int length = 0, shift = 0, at = 1;
            for (; at < buffer.size() && at < 5; ++at, shift += 7) {
                length |= (buffer.at(at) & 0x7f) << shift;
                if (!(buffer.at(at) & 0x80))
                    break;
            }
            if (at >= buffer.size() || buffer.size() < at + 1 + length)
                return;
            const int type = (uchar(buffer.at(0)) >> 4);
            const QByteArray body = buffer.mid(at + 1, length);
            buffer.remove(0, at + 1 + length);
            if (type == 1) { // CONNECT: accepted, or refused (not authorised)
                client->write(QByteArray::fromHex(refusing > 0 && refusing-- ? "20020005" : "20020000"));
            } else if (type == 3) { // PUBLISH, QoS 1: topic, packet id, payload
                const int topicLength = (uchar(body.at(0)) << 8) | uchar(body.at(1));
                const QByteArray id = body.mid(2 + topicLength, 2);
                published.append(body.mid(4 + topicLength));
                if (acknowledging)
                    client->write(QByteArray::fromHex("4002") + id);
            } else if (type == 8) { // SUBSCRIBE: packet id, then topics; refused (0x80) where told
                const int topicLength = (uchar(body.at(2)) << 8) | uchar(body.at(3));
                const bool refuse = refusedTopics.contains(body.mid(4, topicLength));
                client->write(QByteArray::fromHex("9003") + body.left(2) + (refuse ? "\x80" : "\x01"));
            } else if (type == 12) { // PINGREQ
                client->write(QByteArray::fromHex("d000"));
            }
        }
    }

    QTcpServer m_server;
    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
    QPointer<QTcpSocket> m_client;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace

class TestRelays : public QObject
{
    Q_OBJECT

    TestSupport::TestBroker broker;
    TestSupport::MonitorProcess monitor;

    void startMonitor(const QByteArray &config) { QVERIFY(monitor.start(config)); }
    bool post(const QByteArray &bytes) { return monitor.post(bytes); }
    QByteArray said() const { return monitor.said(); }

    // A link still gets each reception, whatever the relays are up to.
    void linkGetsTheReception()
    {
        const auto link = monitor.link();
        QVERIFY(post(Posted));
        QCOMPARE(TestSupport::MonitorProcess::readLines(link.get(), 1), QList<QByteArray>{Line.toUtf8()});
    }

    QByteArray mqttConfig(const QString &url, const QString &password, const QString &caFile = QString())
    {
        QFile secret(monitor.path(QStringLiteral("password")));
        if (secret.open(QIODevice::WriteOnly))
            secret.write(password.toUtf8() + '\n');
        QByteArray config = "[MQTT]\nServer=fax1\nBroker=" + url.toUtf8() + "\nUser=" + TestSupport::TestBroker::user().toUtf8()
            + "\nPasswordFile=" + QFile::encodeName(secret.fileName()) + "\n";
        if (!caFile.isEmpty())
            config += "CAFile=" + QFile::encodeName(caFile) + "\n";
        return config;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(broker.missing().isEmpty(), qPrintable(broker.missing()));
        QVERIFY(broker.start());
    }

    // Each destination gets the reception once, as the very bytes kavrel-s
    // sends; the broker's subscriber gets it once as JSON, on the layout's
    // topic and on the older one.
    void datagramsAndJson()
    {
        TestSupport::FastUdpReceiver first, second, third;
        TestSupport::TestSubscriber older(broker, Topic);
        TestSupport::TestSubscriber subscriber(broker, QStringLiteral("kavrel/fax/fax1/all/reception"));
        QVERIFY(older.ready());
        QVERIFY(subscriber.ready());
        startMonitor("[Datagrams]\nDestinations=127.0.0.1:" + QByteArray::number(first.port()) + ", localhost:"
                     + QByteArray::number(second.port()) + ", [::ffff:127.0.0.1]:" + QByteArray::number(third.port())
                     + "\n" + mqttConfig(broker.url(), TestSupport::TestBroker::password()));
        QTRY_VERIFY(said().contains("connected to the broker"));
        QVERIFY(post(Posted));
        for (TestSupport::FastUdpReceiver *receiver : {&first, &second, &third}) {
            QTRY_COMPARE(receiver->count(), 1);
            QCOMPARE(receiver->datagrams().first(), toWindowsShiftJis(Line));
        }
        QTRY_COMPARE(subscriber.messages().size(), 1);
        const QJsonObject json = QJsonDocument::fromJson(subscriber.messages().first()).object();
        QVERIFY(json.value(QStringLiteral("received")).toString().startsWith(QStringLiteral("2026-12-07T06:38:44")));
        QCOMPARE(json.value(QStringLiteral("name")).toString(), QStringLiteral("ﾔﾏﾀﾞ"));
        QCOMPARE(json.value(QStringLiteral("tsi")).toString(), QStringLiteral("81 3 1234 5678"));
        QCOMPARE(json.value(QStringLiteral("pages")).toInt(), 2);
        QCOMPARE(json.value(QStringLiteral("status")).toString(), QStringLiteral("OK"));
        QCOMPARE(json.value(QStringLiteral("line")).toString(), Line);
        QTest::qWait(200);
        QCOMPARE(first.count() + second.count() + third.count(), 3);
        QCOMPARE(subscriber.messages().size(), 1);
        QCOMPARE(older.messages(), subscriber.messages());
        QCOMPARE(json.value(QStringLiteral("server")).toString(), QStringLiteral("fax1"));
        QVERIFY2(!said().contains(TestSupport::TestBroker::password().toUtf8()), said().constData());
    }

    // The broker goes away: posts are answered all the same, and once it is
    // back every reception is delivered, in order. (At least once: a
    // message on its way as a connection went may come again, as QoS 1 has
    // it, and the desks take a copy as the same reception; a few at most.)
    void brokerAwayLosesNothing()
    {
        TestSupport::TestSubscriber subscriber(broker, Topic);
        QVERIFY(subscriber.ready());
        startMonitor(mqttConfig(broker.url(), TestSupport::TestBroker::password()));
        QTRY_VERIFY(said().contains("connected to the broker"));
        QVERIFY(post(fields({"2026:12:07 06:38:44", "before", "", "", "1", ""})));
        QTRY_COMPARE(subscriber.messages().size(), 1);
        broker.stop();
        QTRY_VERIFY(said().contains("lost the broker"));
        for (int i = 0; i < 20; ++i)
            QVERIFY(post(fields({"2026:12:07 06:38:44", QByteArray::number(i), "", "", "1", ""})));
        QVERIFY(broker.start());
        QStringList expected{QStringLiteral("before")};
        for (int i = 0; i < 20; ++i)
            expected.append(QString::number(i));
        const auto delivered = [&subscriber] {
            QStringList tsis;
            for (const QByteArray &message : subscriber.messages()) {
                const QString tsi = QJsonDocument::fromJson(message).object().value(QStringLiteral("tsi")).toString();
                if (!tsis.contains(tsi))
                    tsis.append(tsi);
            }
            return tsis;
        };
        QTRY_COMPARE_WITH_TIMEOUT(delivered().size(), 21, 15000);
        QTest::qWait(500);
        QCOMPARE(delivered(), expected);
        // A few, not every reception twice.
        QVERIFY2(subscriber.messages().size() <= 21 + 5, qPrintable(QString::number(subscriber.messages().size())));
        if (subscriber.messages().size() > 21)
            qInfo("%lld copies came again", qint64(subscriber.messages().size() - 21));
    }

    // A session the broker kept holds what an older version subscribed to
    // (kavrel/#, which takes documents too): taken back before the new
    // subscriptions are made.
    void keptSubscriptionsTakenBack()
    {
        MqttClient::Options options;
        QString error;
        QVERIFY2(MqttClient::parseUrl(broker.url(), &options, &error), qPrintable(error));
        options.user = TestSupport::TestBroker::user();
        options.password = TestSupport::TestBroker::password();
        options.clientId = QStringLiteral("kept-session");
        options.cleanSession = false;
        {
            MqttClient older(options);
            older.subscribe(QStringLiteral("kavrel/#"));
            QSignalSpy state(&older, &MqttClient::stateChanged);
            older.start();
            QTRY_VERIFY(!state.isEmpty() && state.last().at(1).toBool());
        }
        MqttClient client(options);
        client.unsubscribe(QStringLiteral("kavrel/#"));
        client.subscribe(QStringLiteral("kavrel/fax/+/+/reception"));
        QSignalSpy state(&client, &MqttClient::stateChanged);
        client.start();
        QTRY_VERIFY(!state.isEmpty() && state.last().at(1).toBool());
        options.clientId = QStringLiteral("publisher");
        options.cleanSession = true;
        MqttClient publisher(options);
        publisher.start();
        // Once a message on the new subscription has come, the broker has
        // taken the old one back (the client asked in that order); it may
        // say it is connected before.
        QList<MqttClient::Message> ready;
        QTRY_VERIFY((publisher.publish(QStringLiteral("kavrel/fax/fax1/all/reception"), "ready"),
                     ready += client.takeMessages(10), !ready.isEmpty()));
        publisher.publish(QStringLiteral("kavrel/fax/fax1/all/document/1"), "%PDF-1.4");
        publisher.publish(QStringLiteral("kavrel/fax/fax1/all/reception"), "reception");
        QList<MqttClient::Message> taken;
        QTRY_VERIFY((taken += client.takeMessages(10), !taken.isEmpty() && taken.last().payload == "reception"));
        taken.removeIf([](const MqttClient::Message &message) { return message.payload == "ready"; });
        QCOMPARE(taken.size(), 1);
    }

    // A subscription the broker refuses (its ACL) is said, by topic.
    void refusedSubscriptionSaid()
    {
        FakeBroker fake;
        fake.refusedTopics = {"kavrel/fax/+/sales/reception"};
        MqttClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = fake.port();
        MqttClient client(options);
        QSignalSpy refused(&client, &MqttClient::subscriptionRefused);
        client.subscribe(QStringLiteral("kavrel/fax/+/all/reception"));
        client.subscribe(QStringLiteral("kavrel/fax/+/sales/reception"));
        client.start();
        QTRY_COMPARE(refused.size(), 1);
        QCOMPARE(refused.first().first().toString(), QStringLiteral("kavrel/fax/+/sales/reception"));
    }

    // A publication the broker took but had not acknowledged when the
    // connection was lost is sent again on the next connection, until it is.
    void unacknowledgedAreSentAgain()
    {
        FakeBroker fake;
        MqttClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = fake.port();
        options.firstRetryDelay = 50;
        MqttClient client(options);
        client.start();
        QTRY_COMPARE(fake.connections, 1);
        client.publish(Topic, "one");
        QTRY_COMPARE(fake.published, QList<QByteArray>{"one"});
        fake.acknowledging = true;
        fake.dropConnection();
        QTRY_COMPARE(fake.connections, 2);
        QTRY_COMPARE(fake.published, (QList<QByteArray>{"one", "one"}));
        QTRY_COMPARE(client.queued(), 0);
    }

    // While the broker is away the newest 1000 wait, the oldest going first,
    // and each that goes is said.
    void newestThousandWait()
    {
        FakeBroker fake;
        fake.accepting = false;
        MqttClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = fake.port();
        options.firstRetryDelay = 20;
        options.maxRetryDelay = 100;
        MqttClient client(options);
        QSignalSpy dropped(&client, &MqttClient::dropped);
        client.start();
        for (int i = 0; i <= MqttClient::MaxQueued; ++i)
            client.publish(Topic, QByteArray::number(i));
        QCOMPARE(client.queued(), 1000);
        QCOMPARE(dropped.size(), 1);
        QCOMPARE(dropped.first().first().toInt(), 1);
        fake.acknowledging = true;
        fake.accepting = true;
        QTRY_COMPARE(fake.published.size(), 1000);
        QCOMPARE(fake.published.first(), QByteArray("1"));
        QCOMPARE(fake.published.last(), QByteArray("1000"));
    }

    // The pause before connecting again grows while the broker refuses,
    // and starts over once a connection worked.
    void retryPauseStartsOverAfterAConnection()
    {
        FakeBroker fake;
        fake.refusing = 5;
        MqttClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.port = fake.port();
        options.firstRetryDelay = 20;
        options.maxRetryDelay = 2000;
        MqttClient client(options);
        QSignalSpy states(&client, &MqttClient::stateChanged);
        client.start();
        QTRY_VERIFY_WITH_TIMEOUT(!states.isEmpty() && states.last().at(1).toBool(), 5000);
        const int before = fake.connections;
        QVERIFY(before == 6);
        // After five refusals the pause is 640 ms; a lost connection is
        // tried again after the first pause.
        fake.dropConnection();
        QTRY_COMPARE(fake.connections, before + 1);
        const qint64 pause = fake.connected.last() - fake.droppedAt;
        QVERIFY2(pause < 320, qPrintable(QString::number(pause)));
    }

    // What other tools read: the time with its offset from UTC, east and
    // west, and an error only for a reception that failed.
    void json_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("error");
        QTest::newRow("Tokyo") << QStringLiteral("Asia/Tokyo") << QStringLiteral("OK")
                               << QStringLiteral("2026-12-07T06:38:44+09:00") << QString();
        QTest::newRow("New York") << QStringLiteral("America/New_York") << QStringLiteral("RSPREC error/got DCN")
                                  << QStringLiteral("2026-12-07T06:38:44-05:00") << QStringLiteral("RSPREC error/got DCN");
        QTest::newRow("Kathmandu") << QStringLiteral("Asia/Kathmandu") << QStringLiteral("OK")
                                   << QStringLiteral("2026-12-07T06:38:44+05:45") << QString();
    }

    void json()
    {
        QFETCH(QString, zone);
        QFETCH(QString, status);
        QFETCH(QString, received);
        QFETCH(QString, error);
        Reception reception;
        reception.received = QDateTime(QDate(2026, 12, 7), QTime(6, 38, 44), QTimeZone(zone.toUtf8()));
        reception.status = status;
        const QJsonObject json = QJsonDocument::fromJson(reception.json()).object();
        QCOMPARE(json.value(QStringLiteral("received")).toString(), received);
        QCOMPARE(json.value(QStringLiteral("status")).toString(), error.isEmpty() ? QStringLiteral("OK") : QStringLiteral("error"));
        QCOMPARE(json.value(QStringLiteral("error")).toString(), error);
        // The fax is named for its state as "fax": desktops of before read
        // "commid" as a document that follows, which none does here.
        reception.commId = QStringLiteral("000000042");
        const QJsonObject named = QJsonDocument::fromJson(reception.json(QStringLiteral("fax1"), QString(), QString(), true)).object();
        QCOMPARE(named.value(QStringLiteral("fax")).toString(), reception.commId);
        QVERIFY(!named.contains(QStringLiteral("commid")) && !json.contains(QStringLiteral("fax")));
        bool follows = true;
        QCOMPARE(Reception::commIdFromJson(reception.json(QStringLiteral("fax1"), QString(), QString(), true), &follows),
                 reception.commId);
        QVERIFY(!follows);
    }

    // A monitor with more than 1024 descriptors open (one serving many
    // links) still talks to the broker.
    void manyDescriptorsOpen()
    {
        TestSupport::TestSubscriber subscriber(broker, Topic);
        QVERIFY(subscriber.ready());
        // The monitor started through a shell that opens them first.
        QVERIFY(monitor.start(mqttConfig(broker.url(), TestSupport::TestBroker::password()),
                              TestSupport::MonitorProcess::DefaultDelays, QStringList(),
                              {QStringLiteral("bash"), QStringLiteral("-c"),
                               QStringLiteral("ulimit -n 4096 && for i in $(seq 1100); do exec {fd}</dev/null; "
                                              "done && exec \"$0\" \"$@\"")}));
        QTRY_VERIFY2(said().contains("connected to the broker"), said().constData());
        QVERIFY(post(Posted));
        QTRY_COMPARE(subscriber.messages().size(), 1);
    }

    // A wrong password is said once, however often the monitor tries; posts
    // go on to the links.
    void refusedIsSaidOnce()
    {
        startMonitor(mqttConfig(broker.url(), QStringLiteral("wrong")));
        QTRY_VERIFY(said().contains("refused the connection"));
        QTest::qWait(1000); // several attempts
        QCOMPARE(said().count("refused the connection"), 1);
        linkGetsTheReception();
    }

    void tls_data()
    {
        QTest::addColumn<bool>("rightCa");
        QTest::newRow("the broker's CA") << true;
        QTest::newRow("another CA") << false;
    }

    void tls()
    {
        QFETCH(bool, rightCa);
        TestSupport::TestSubscriber subscriber(broker, Topic);
        QVERIFY(subscriber.ready());
        startMonitor(mqttConfig(broker.tlsUrl(), TestSupport::TestBroker::password(),
                                rightCa ? broker.caFile() : broker.otherCaFile()));
        if (rightCa) {
            QTRY_VERIFY(said().contains("connected to the broker mqtts://"));
            QVERIFY(post(Posted));
            QTRY_COMPARE(subscriber.messages().size(), 1);
        } else {
            QTRY_VERIFY2(said().contains("cannot reach the broker mqtts://"), said().constData());
            QTest::qWait(600);
            QCOMPARE(said().count("cannot reach the broker"), 1);
            QVERIFY(!said().contains("connected to the broker"));
        }
    }

    // What cannot be used is said at start; the links are served.
    void unusableSettingsAreSaid_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QByteArray>("saying");
        QTest::newRow("bad address") << QByteArray("[Datagrams]\nDestinations=192.168.1.300:21825\n")
                                     << QByteArray("192.168.1.300:21825 cannot be used");
        QTest::newRow("no port") << QByteArray("[Datagrams]\nDestinations=192.168.1.255\n")
                                 << QByteArray("192.168.1.255 cannot be used");
        QTest::newRow("unknown key") << QByteArray("[Datagrams]\nDestination=127.0.0.1:21825\n")
                                     << QByteArray("unknown key Datagrams/Destination");
        QTest::newRow("not a broker") << QByteArray("[MQTT]\nBroker=http://broker:1883\n")
                                      << QByteArray("is not a broker's address");
        QTest::newRow("TLS without a CA") << QByteArray("[MQTT]\nBroker=mqtts://broker:8883\n")
                                          << QByteArray("needs a CAFile");
        QTest::newRow("TLS to a port that refuses") << QByteArray("[MQTT]\nBroker=mqtts://127.0.0.1:1\nCAFile=CA\n")
                                                    << QByteArray("cannot reach the broker mqtts://127.0.0.1:1: ");
        // The password is never said, not even to refuse it.
        QTest::newRow("credentials in the address") << QByteArray("[MQTT]\nBroker=mqtt://fax:hunter2@broker:1883\n")
                                                    << QByteArray("in their own settings");
        QTest::newRow("topic with a tab") << QByteArray("[MQTT]\nBroker=mqtt://127.0.0.1:1\nTopic=kavrel/\tfax\n")
                                          << QByteArray("has a control character");
        QTest::newRow("topic too long") << "[MQTT]\nBroker=mqtt://127.0.0.1:1\nTopic=" + QByteArray(70000, 'a') + "\n"
                                        << QByteArray("over the 65535 a topic may have");
        // Files that are not files: nothing waits on them, nothing reads them.
        QTest::newRow("configuration a folder") << QByteArray("folder") << QByteArray("is not a regular file");
        QTest::newRow("configuration a FIFO") << QByteArray("fifo") << QByteArray("is not a regular file");
        QTest::newRow("CA file not there") << QByteArray("[MQTT]\nBroker=mqtts://127.0.0.1:1\nCAFile=/nonexistent/ca.pem\n")
                                           << QByteArray("the CA file: /nonexistent/ca.pem is not there");
        QTest::newRow("password file not there") << QByteArray("[MQTT]\nBroker=mqtt://127.0.0.1:1\nPasswordFile=/nonexistent/pw\n")
                                                 << QByteArray("the password file: /nonexistent/pw is not there");
        QTest::newRow("wildcard in the topic") << QByteArray("[MQTT]\nBroker=mqtt://127.0.0.1:1\nTopic=kavrel/#\n")
                                               << QByteArray("a topic to publish to has no wildcards");
        QTest::newRow("server not a level") << QByteArray("[MQTT]\nBroker=mqtt://127.0.0.1:1\nServer=fax/1\n")
                                            << QByteArray("MQTT/Server: 'fax/1' cannot be a topic level");
        QTest::newRow("password file a FIFO") << QByteArray("[MQTT]\nBroker=mqtt://127.0.0.1:1\nPasswordFile=FIFO\n")
                                              << QByteArray("the password file: ");
    }

    void unusableSettingsAreSaid()
    {
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, saying);
        const QString fifo = monitor.path(QStringLiteral("a-fifo"));
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0 || errno == EEXIST);
        if (config == "folder" || config == "fifo") {
            monitor.kill();
            QFile::remove(monitor.configFile());
            if (config == "folder")
                QVERIFY(QDir().mkpath(monitor.configFile()));
            else
                QVERIFY(QFile::link(fifo, monitor.configFile()));
            QVERIFY(monitor.start());
        } else {
            startMonitor(config.replace("FIFO", QFile::encodeName(fifo)).replace("=CA", "=" + QFile::encodeName(broker.caFile())));
        }
        QTRY_VERIFY2(said().contains(saying), said().constData());
        QVERIFY(!said().contains("hunter2"));
        linkGetsTheReception();
        QDir(monitor.configFile()).removeRecursively();
        QFile::remove(monitor.configFile());
    }
};

QTEST_GUILESS_MAIN(TestRelays)
#include "tst_relays.moc"
