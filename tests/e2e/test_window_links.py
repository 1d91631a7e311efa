"""Links on the daemon's page: the window follows its own origin and hands every other address to the
system browser; a blank page is no exception; and only the user, on the daemon's page, has a new window handed
to the browser. The page is driven through the web engine's debugging port (devtools.py), since the daemon's
own page has no link to its link page."""

import json

import devtools
from harness import wait_equal, wait_until
from window_scenarios import STATUS, TITLE, WindowCase, state


class Links(WindowCase):
    def setUp(self):
        super().setUp()
        self.start_with_page(state("Tessel · ready", STATUS))

    def page_url(self):
        (page,) = devtools.pages(self.port)  # never a second page
        return page["url"]

    def click(self, link_id):
        """Clicks a link as the user would."""
        devtools.evaluate(self.page, f"document.getElementById({json.dumps(link_id)}).click()", user_gesture=True)

    def requests(self, path):
        return sum(line.endswith(f"[daemon] GET {path} 200") for line in self.session.log_lines(self.home))

    def test_other_origins_go_to_the_browser_and_the_own_origin_stays_in_the_window(self):
        own, other = self.info["url"], self.info["otherUrl"]
        # A link of the daemon's page to its link page (same origin), which follows its other-port link.
        devtools.evaluate(self.page, "location.assign('/link-page?follow=other-port')")
        self.assertEqual(self.session.wait_for_opened_url(), f"{other}/dashboard")
        self.session.wait_for_log(self.home, f"[app] opened {other}/dashboard in the browser")
        self.assertEqual(self.page_url(), f"{own}/link-page?follow=other-port")
        self.assertEqual(self.requests("/link-page?follow=other-port"), 1)
        devtools.wait_for_document(self.page, f"{own}/link-page?follow=other-port")

        self.click("outside")
        self.session.wait_for_opened_url("https://example.com/")
        self.click("new-window")  # even on the own origin, a new window goes to the browser
        wait_equal(self.session.opened_urls, [f"{other}/dashboard", "https://example.com/", f"{own}/dashboard"],
                   10, "the browser to get the new window's address")
        self.session.wait_for_log(self.home, f"[app] opened {own}/dashboard in the browser")
        self.assertEqual(len(self.session.desktop.windows(TITLE)), 1)
        self.assertEqual(self.requests("/dashboard"), 0)

        self.click("same-origin")
        devtools.wait_for_document(self.page, f"{own}/dashboard")
        self.assertEqual(self.page_url(), f"{own}/dashboard")
        self.assertEqual(self.requests("/dashboard"), 1)
        self.assertEqual(len(self.session.opened_urls()), 3)

    def test_a_blank_page_is_refused_like_every_other_address(self):
        own = self.info["url"]
        devtools.evaluate(self.page, "location.href = 'about:blank'")
        self.session.wait_for_log(self.home, "[app] not opening about:blank: not a web page")
        # The window goes back to the page it showed.
        devtools.wait_for_document(self.page, f"{own}/")
        self.assertEqual(self.page_url(), f"{own}/")
        devtools.evaluate(self.page, "location.replace('about:blank#again')")
        self.session.wait_for_log(self.home, "[app] not opening about:blank#again: not a web page")
        devtools.wait_for_document(self.page, f"{own}/")
        self.assertEqual(self.session.opened_urls(), [])
        self.assertEqual(len(self.session.desktop.windows(TITLE)), 1)

    def test_only_the_user_on_the_daemons_page_has_a_window_handed_to_the_browser(self):
        other = self.info["otherUrl"]
        opens = "for (let i = 0; i < 20; i++) window.open('https://example.com/' + %s + i); true"
        # Script on the daemon's own page, without the user: nothing.
        devtools.evaluate(self.page, opens % "'script-'")
        # A frame of another origin, with and without the user: nothing.
        devtools.evaluate(self.page, "(() => { const f = document.createElement('iframe');"
                                     f" f.src = {json.dumps(other + '/link-page')}; document.body.append(f); }})()")

        def in_frame(expression, **options):
            return devtools.evaluate_in_frame(self.page, other, expression, **options)
        wait_until(lambda: in_frame("document.readyState === 'complete'")["result"]["value"], 20,
                   what="the frame of another origin to load")
        # Nor does it reach the bridge.
        self.assertEqual(in_frame("[typeof window.qt, typeof window.__CORVANE_INTERNALS__, typeof window.corvaneDesktop]"
                                  )["result"]["value"], ["undefined"] * 3)
        in_frame(opens % "'frame-script-'")
        in_frame(opens % "'frame-user-'", user_gesture=True)
        in_frame("document.getElementById('new-window').click()", user_gesture=True)
        # The user on the daemon's page: the browser gets it, twice, by when what was asked before has been
        # decided too.
        for n in (1, 2):
            devtools.evaluate(self.page, f"window.open('https://example.com/user-{n}'); true", user_gesture=True)
            self.session.wait_for_opened_url(f"https://example.com/user-{n}")
        self.session.wait_for_log(self.home, "[app] opened https://example.com/user-1 in the browser")
        self.assertEqual(self.session.opened_urls(), ["https://example.com/user-1", "https://example.com/user-2"])
        self.assertEqual(len(self.session.desktop.windows(TITLE)), 1)
        # The pages that learnt who asked go once they have.
        wait_equal(lambda: len(devtools.pages(self.port)), 1, 10, "the window's page alone")
