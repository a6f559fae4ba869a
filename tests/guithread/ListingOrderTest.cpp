// The listing order: the stable sort that moves items into place, and the byte form of the
// folders-first key against its scalar form.
#include <QTest>
#include <string>
#include <vector>

#include "app/guithread/ListingOrder.h"

using namespace tarnwick::app;

namespace {

struct Item {
    int key;
    std::string tag;  // the listed position, to see that ties keep it
};

}  // namespace

class ListingOrderTest : public QObject {
    Q_OBJECT

private slots:
    void sortByKeyMovesEveryItemToItsPlace_data() {
        QTest::addColumn<std::vector<int>>("keys");
        QTest::newRow("empty") << std::vector<int>{};
        QTest::newRow("one") << std::vector<int>{7};
        QTest::newRow("sorted") << std::vector<int>{1, 2, 3, 4};
        QTest::newRow("reversed") << std::vector<int>{4, 3, 2, 1};
        QTest::newRow("one long cycle") << std::vector<int>{2, 3, 4, 5, 1};
        QTest::newRow("several cycles and fixed places") << std::vector<int>{2, 1, 3, 6, 4, 5, 7};
        QTest::newRow("ties") << std::vector<int>{3, 1, 3, 2, 1, 3};
    }
    void sortByKeyMovesEveryItemToItsPlace() {
        QFETCH(std::vector<int>, keys);
        std::vector<Item> items;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Long enough tags that a move leaves an empty string behind.
            items.push_back({keys[i], "item number " + std::to_string(i) + " of the listing"});
        }
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Item& a, const Item& b) { return a.key < b.key; });
        sortByKey(items, [](const Item& item) { return item.key; });
        QCOMPARE(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            QCOMPARE(items[i].key, expected[i].key);
            QCOMPARE(items[i].tag, expected[i].tag);
        }
    }

    // Keys laid end to end in one buffer: empty keys, keys that begin others, ties.
    void sortByByteKeyKeepsKeysApart_data() {
        QTest::addColumn<std::vector<std::string>>("keys");
        QTest::newRow("empty listing") << std::vector<std::string>{};
        QTest::newRow("one empty key") << std::vector<std::string>{""};
        QTest::newRow("prefixes") << std::vector<std::string>{"abc", "ab", "", "a", "abcd", "b"};
        QTest::newRow("ties") << std::vector<std::string>{"b", "a", "b", "", "a", ""};
    }
    void sortByByteKeyKeepsKeysApart() {
        QFETCH(std::vector<std::string>, keys);
        std::vector<Item> items;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            items.push_back({static_cast<int>(i), keys[i]});
        }
        std::vector<Item> expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Item& a, const Item& b) { return a.tag < b.tag; });
        sortByByteKey(items, [](std::string& out, const Item& item) { out += item.tag; });
        QCOMPARE(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            QCOMPARE(items[i].key, expected[i].key);
            QCOMPARE(items[i].tag, expected[i].tag);
        }
    }

    void byteKeyOrdersAsTheScalarKey() {
        // Case, accents in both normal forms, a supplementary character beside one from the
        // private-use block, a name that is a prefix of another; folders and files mixed.
        const std::vector<std::pair<bool, QString>> rows = {
            {false, QStringLiteral("b.txt")},
            {true, QStringLiteral("Zeta")},
            {false, QStringLiteral("B")},
            {false, QStringLiteral("\u00C9t\u00E9")},
            {false, QStringLiteral("E\u0301te")},
            {true, QStringLiteral("alpha")},
            {false, QString::fromUcs4(U"\U0001F600 smile")},
            {false, QStringLiteral("\uE000 private")},
            {false, QStringLiteral("b")},
            {true, QStringLiteral("Alpha beta")},
        };
        for (const auto& [aDir, a] : rows) {
            for (const auto& [bDir, b] : rows) {
                const bool byScalars = folderFirstKey(aDir, a) < folderFirstKey(bDir, b);
                const bool byBytes = folderFirstKeyBytes(aDir, a.toStdString()) <
                                     folderFirstKeyBytes(bDir, b.toStdString());
                QVERIFY2(byScalars == byBytes, qPrintable(a + QStringLiteral(" / ") + b));
            }
        }
    }

    // The byte key made without QString for ASCII and Latin-1 names is the key the full way
    // makes: every Latin-1 character alone and between upper-case letters, and the names that
    // must leave that way (a combining mark after a Latin-1 letter, a letter beyond Latin-1, a
    // broken sequence).
    void byteKeyIsTheLowerCasedNormalForm() {
        QStringList names;
        for (char32_t c = 0x20; c <= 0xFF; ++c) {
            const QString one = QString::fromUcs4(&c, 1);
            names << one << QStringLiteral("A") + one + QStringLiteral("Z");
        }
        names << QStringLiteral("\u00DCbersicht 12.PDF") << QStringLiteral("U\u0308bersicht")
              << QStringLiteral("\u00C5\u030A") << QStringLiteral("\u0130stanbul")
              << QStringLiteral("\u00C9T\u00C9 \u0160kola") << QStringLiteral("\u00DF\u1E9E");
        for (const QString& name : names) {
            const QList<uint> scalars = listingKey(name);
            const std::string expected =
                QString::fromUcs4(reinterpret_cast<const char32_t*>(scalars.constData()),
                                  scalars.size())
                    .toStdString();
            QVERIFY2(listingKeyBytes(name.toStdString()) == expected, qPrintable(name));
        }
        // A lead byte without its second byte, and one followed by ASCII.
        for (const std::string& broken : {std::string("Caf\xC3"), std::string("\xC3(x")}) {
            const std::string expected = QString::fromUtf8(broken)
                                             .toLower()
                                             .normalized(QString::NormalizationForm_C)
                                             .toStdString();
            QVERIFY2(listingKeyBytes(broken) == expected, broken.c_str());
        }
    }
};

QTEST_GUILESS_MAIN(ListingOrderTest)
#include "ListingOrderTest.moc"
