/*
 * Holds the constant inputs of the reader tests, one text per engine or source. Each text mixes
 * records that must come through with blocks that must be dropped or read by a fallback, so a
 * wrong rule shows up as a wrong count, order or field. The expected values in
 * result_pages_test.cpp are tied to the exact characters here, line breaks and indentation
 * included. Raw string literals keep the quotes of HTML and JSON unescaped, and inline lets
 * several test files include the header without duplicate definitions.
 */
#pragma once
// Result pages and API answers in the shapes the engines and sources use,
// cut down to the structures the readers look for.

namespace corvane::browser::test {

// Three of six blocks are hits. The first is marked as an ad by its class and its link, the third
// has a relative address and the fourth leads to an ad host. The Example link is a redirect with a
// second parameter behind the target, which must not end up in the decoded address. The Second
// block lacks a snippet while the Third has one, which shows whether a reader looks beyond its own
// block.
inline constexpr const char* kDuckDuckGoPage = R"~(<!DOCTYPE html>
<html><head><title>q at DuckDuckGo</title></head><body>
<div class="serp__results"><div id="links" class="results">
<div class="result results_links results_links_deep result--ad">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a class="result__a" href="https://duckduckgo.com/y.js?ad_domain=shop.example">Buy now</a></h2>
  </div>
</div>
<div class="result results_links results_links_deep web-result">
  <div class="links_main links_deep result__body">
    <h2 class="result__title"><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fguide%3Fpage%3D2%26lang%3Den&amp;rut=abc123">Example Guide</a></h2>
    <a class="result__snippet" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fguide">A complete guide to examples.</a>
  </div>
</div>
<div class="result results_links web-result"><h2 class="result__title"><a class="result__a" href="/relative/path">Relative</a></h2></div>
<div class="result results_links web-result"><h2 class="result__title"><a class="result__a" href="https://googleads.g.doubleclick.net/pagead?x=1">Tracked ad</a></h2></div>
<div class="result results_links web-result"><h2 class="result__title"><a class="result__a" href="https://second.example.org/">Second Result</a></h2></div>
<div class="result results_links web-result"><h2 class="result__title"><a class="result__a" href="https://third.example.org/">Third Result</a></h2>
  <a class="result__snippet">Third snippet.</a></div>
</div></div></body></html>)~";

// {BING} is replaced by the Bing address in use.
inline constexpr const char* kBingPage = R"~(<html><body><ol id="b_results">
<li class="b_algo"><h2><a href="https://bing-one.example/">Bing One</a></h2>
  <div class="b_caption"><p>This paragraph is longer than twenty characters.</p></div></li>
<li class="b_algo"><h2><a href="{BING}/ck/a?!&amp;&amp;p=tracked">Tracked</a></h2></li>
<li class="b_algo"><h2><a href="https://bing-two.example/">Bing Two</a></h2>
  <div class="b_caption"><p>Fifteen chars.</p><span>Caption words after the short paragraph</span></div></li>
<li class="b_algo"><h2><a href="https://bing-three.example/"></a></h2></li>
<li class="b_ans"><h2><a href="https://answer.example/">Not a web hit</a></h2></li>
</ol></body></html>)~";

// The ad labels sit in a span with a class and in a plain one, so the label text has to decide.
// "Download" is there because a search for "ad" inside the text would drop a proper hit; that hit
// also lacks the usual snippet block, so its snippet must come from the long span. The last three
// blocks fail on their link: a Google host, a relative address, and none at all.
inline constexpr const char* kGooglePage = R"~(<html><body><div id="search"><div id="rso">
<div class="g tF2Cxc"><div class="yuRUbf"><a href="https://google-a.example/page"><br><h3 class="LC20lb">Google A</h3></a></div>
  <div class="VwiC3b yXK7lf">This is the snippet of result A, long enough to be taken.</div></div>
<div class="g"><span class="U3A9Ac">Sponsored</span><a href="https://paid.example/"><h3>Paid hit</h3></a></div>
<div class="g"><span>Ad</span><a href="https://paid-two.example/"><h3>Paid hit two</h3></a></div>
<div class="g"><div><span>Download</span></div><a href="https://download.example/"><h3>Download page</h3></a>
  <span>Some other text of this hit that is longer than forty characters.</span></div>
<div class="g"><a href="https://maps.google.com/place"><h3>Maps</h3></a></div>
<div class="g"><a href="/search?q=related"><h3>Related</h3></a></div>
<div class="g"><h3>No link at all</h3></div>
</div></div></body></html>)~";

// The second block is an ad by its class, the third by the label in its span. The fourth has the
// word "promotion" in an ordinary sentence and must survive. The hits keep Baidu's redirect
// address, since the link does not contain the destination.
inline constexpr const char* kBaiduPage = R"~(<html><head><meta charset="utf-8"></head><body><div id="content_left">
<div class="result c-container new-pmd" id="1"><h3 class="t"><a href="http://www.baidu.com/link?url=one">百度结果一</a></h3>
  <div class="c-abstract">这是第一条结果的摘要内容，足够长。</div></div>
<div class="result c-container ec_wise_ad"><h3><a href="http://ad.example/">推广结果</a></h3></div>
<div class="result-op c-container"><h3><a href="http://www.baidu.com/link?url=two">结果二</a></h3><span class="c-gap">广告</span></div>
<div class="result c-container"><h3><a href="http://www.baidu.com/link?url=three">Result three</a></h3>
  <span>Our promotion of the week is described in this long line.</span></div>
</div></body></html>)~";

// The PDF link stands before the title link, so taking the first link of a block would give the
// wrong address. The bracketed markers lie inside the heading and have to be cut from the title.
// The second record has neither link nor citation count, and the third block, set apart by one
// extra class, must not be counted.
inline constexpr const char* kScholarPage = R"~(<html><body><div id="gs_res_ccl_mid">
<div class="gs_r gs_or gs_scl" data-cid="a1">
  <div class="gs_ggs gs_fl"><div class="gs_ggsd"><div class="gs_or_ggsm"><a href="https://papers.example/deep.pdf"><span class="gs_ctg2">[PDF]</span> papers.example</a></div></div></div>
  <div class="gs_ri"><h3 class="gs_rt"><span class="gs_ctg2">[PDF]</span> <a href="https://papers.example/deep">Deep Learning for Examples</a></h3>
  <div class="gs_a"><a href="/citations?user=1">A Smith</a>, B Jones - Journal of Examples, Vol 3, 2019 - publisher.example</div>
  <div class="gs_rs">We study examples with deep learning.</div>
  <div class="gs_fl"><a href="/scholar?q=related">Related articles</a> <a href="/scholar?cites=99">Cited by 123</a></div></div>
</div>
<div class="gs_r gs_or gs_scl"><div class="gs_ri"><h3 class="gs_rt"><span>[CITATION]</span> Second Paper</h3>
  <div class="gs_a">C Lee - 2021</div></div></div>
<div class="gs_r gs_or gs_scl gs_extra"><div class="gs_ri"><h3 class="gs_rt"><a href="https://x.example/">Not a result block</a></h3></div></div>
</div></body></html>)~";

// The first entry has a title broken over two lines and seven authors, more than the reader lists.
// The second has no link elements and no category, so its address must come from the id, whose
// surrounding spaces have to go. The feed has a title of its own, which is not a record.
inline constexpr const char* kArxivFeed = R"~(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <title type="html">ArXiv Query</title>
  <entry>
    <id>http://arxiv.org/abs/2101.00001v1</id>
    <published>2021-01-01T00:00:00Z</published>
    <title>Attention
  Everywhere</title>
    <summary>  We show that attention
 is everywhere.  </summary>
    <author><name>One</name></author><author><name>Two</name></author><author><name>Three</name></author>
    <author><name>Four</name></author><author><name>Five</name></author><author><name>Six</name></author>
    <author><name>Seven</name></author>
    <link href="http://arxiv.org/abs/2101.00001v1" rel="alternate" type="text/html"/>
    <link title="pdf" href="http://arxiv.org/pdf/2101.00001v1" rel="related" type="application/pdf"/>
    <arxiv:primary_category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
  <entry>
    <id> http://arxiv.org/abs/1999.12345v2 </id>
    <published>1999-12-31T00:00:00Z</published>
    <title>Old Paper</title>
    <summary>Short.</summary>
    <author><name> Solo </name></author>
  </entry>
</feed>)~";

// Separates null, zero and absent: p1 has a null abstract and a citation count of 0, p3 has no
// count and a year of 0. The nameless p2 is dropped, so two of the three records remain. With no
// open PDF, p1 gets its PDF address from the arXiv id.
inline constexpr const char* kSemanticScholarAnswer = R"~({"total": 3, "offset": 0, "data": [
  {"paperId": "p1", "title": "Graph Papers", "authors": [{"name": "G One"}, {"name": "G Two"}],
   "year": 2020, "abstract": null, "url": "https://s2.example/p1", "venue": "GraphConf", "citationCount": 0,
   "openAccessPdf": null, "externalIds": {"ArXiv": "2001.01234", "DOI": "10.1/x"}},
  {"paperId": "p2", "authors": []},
  {"paperId": "p3", "title": "Open Paper", "authors": [], "year": 0, "abstract": "Abstract text.",
   "url": "https://s2.example/p3", "venue": "", "openAccessPdf": {"url": "https://open.example/p3.pdf"}}
]})~";

}  // namespace corvane::browser::test
