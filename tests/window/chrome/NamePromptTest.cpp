// The name prompt: the confirm button follows the text (no trimming), Return confirms only while
// it is enabled, Escape and Cancel close without the action, confirm runs the action once.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/window/chrome/NamePrompt.h"
#include "app/window/chrome/Palette.h"
#include "tests/window/Screens.h"

using namespace tarnwick::app::window;

// The tests drive a prompt through key presses and button clicks, as a user would, and judge it by
// its confirmed signal, its dialog result and its visibility. Each test builds its own prompt on
// the stack, so no state passes between them except the dark look applied once at the start. The
// cancel test runs twice, once per row of its data table.
class NamePromptTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyDarkLook(*qApp); }

    void confirmFollowsTheText() {
        QWidget parent;
        // The parent is declared first so that it is destroyed last: the prompt then detaches
        // itself before the parent deletes its children.
        NamePrompt prompt({.title = "New Folder", .text = "", .confirm = "Create"}, &parent);
        QSignalSpy confirmed(&prompt, &NamePrompt::confirmed);
        parent.show();
        // open() returns at once, so the test can go on to send keys; exec() would block here in a
        // loop of its own.
        prompt.open();
        QCOMPARE(prompt.windowModality(), Qt::WindowModal);
        QCOMPARE(prompt.field()->placeholderText(), QString("Name"));
        QCOMPARE(prompt.field()->width(), 280);
        QCOMPARE(prompt.confirmButton()->text(), QString("Create"));
        QCOMPARE(prompt.cancelButton()->text(), QString("Cancel"));
        QVERIFY(!prompt.confirmButton()->isEnabled());
        tarnwick::test::saveScreen(prompt, "name-prompt-empty");

        QTest::keyClick(prompt.field(), Qt::Key_Return);
        QVERIFY(prompt.isVisible());
        QCOMPARE(confirmed.size(), 0);

        QTest::keyClick(prompt.field(), Qt::Key_A);
        QVERIFY(prompt.confirmButton()->isEnabled());
        QTest::keyClick(prompt.field(), Qt::Key_Backspace);
        QVERIFY(!prompt.confirmButton()->isEnabled());

        // The field is empty again after Backspace, so three spaces are the whole text, and text()
        // must give back exactly those three.
        QTest::keyClicks(prompt.field(), "   ");
        QVERIFY(prompt.confirmButton()->isEnabled());
        tarnwick::test::saveScreen(prompt, "name-prompt-typed");
        QTest::keyClick(prompt.field(), Qt::Key_Return);
        // The spy counts from the start, so 1 also shows that the earlier Return on the empty
        // field added nothing.
        QCOMPARE(confirmed.size(), 1);
        QCOMPARE(prompt.text(), QString("   "));
        QCOMPARE(prompt.result(), int(QDialog::Accepted));
        QVERIFY(!prompt.isVisible());
    }

    void cancelKeepsTheTextAndSkipsTheAction_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape") << true;
    }
    void cancelKeepsTheTextAndSkipsTheAction() {
        QFETCH(bool, escape);
        QWidget parent;
        QString presenterText = "old name";
        NamePrompt prompt({.title = "Rename", .text = presenterText, .confirm = "Rename"}, &parent);
        connect(&prompt, &NamePrompt::textEdited, this,
                [&](const QString& text) { presenterText = text; });
        QSignalSpy confirmed(&prompt, &NamePrompt::confirmed);
        parent.show();
        prompt.open();
        QVERIFY(prompt.confirmButton()->isEnabled());
        // Typing must append, giving "old name" + " 2". If opening the prompt selected the text,
        // the keys would replace it.
        QTest::keyClicks(prompt.field(), " 2");
        if (escape) {
            QTest::keyClick(prompt.field(), Qt::Key_Escape);
        } else {
            prompt.cancelButton()->click();
        }
        QCOMPARE(confirmed.size(), 0);
        QCOMPARE(prompt.result(), int(QDialog::Rejected));
        // Cancelling does not roll back the edits already reported through textEdited.
        QCOMPARE(presenterText, QString("old name 2"));
    }

    void longTitleVerbatim() {
        const QString title(120, QChar('W'));
        NamePrompt prompt({.title = title, .text = "x", .confirm = "Create"});
        prompt.show();
        // With a single label, findChild below can only return the title.
        QVERIFY(prompt.findChildren<QLabel*>().size() == 1);
        QCOMPARE(prompt.findChild<QLabel*>()->text(), title);
        // A title of 120 wide letters must not stretch the field.
        QCOMPARE(prompt.field()->width(), 280);
    }
};

QTEST_MAIN(NamePromptTest)
#include "NamePromptTest.moc"
