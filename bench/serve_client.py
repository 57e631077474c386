#!/usr/bin/python3
"""Times cedd-search serve's API as the page uses it, over one kept-alive connection.

  bench/serve_client.py URL PHOTO [--repeat N]

URL is the address the server printed (with its token); PHOTO a picture file whose copies the
index holds (each a file of its own, so that each is made once). Prints `NAME: MEDIAN ms (min
MIN ms, N runs)` for the first duplicates view of the page's default settings, asked at once
after the start (the server searches it as it starts: this waits for the rest of that search),
the query by upload of PHOTO, its copies' thumbnails made and from the cache, and the
duplicates view of the first 50 groups of other settings, searched cold and then paged from
the kept groups."""
import argparse
import http.client
import json
import statistics
import time
import urllib.parse


def line(name, figures):
    print(f'{name}: {statistics.median(figures):.1f} ms (min {min(figures):.1f} ms, {len(figures)} runs)')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('url')
    parser.add_argument('photo')
    parser.add_argument('--repeat', type=int, default=9)
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    token = urllib.parse.parse_qs(url.query)['token'][0]
    headers = {'Cookie': f'cedd_{url.port}={token}'}
    post = dict(headers, Origin=f'http://{url.netloc}')
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)

    def ask(method, path, body=None, extra=None):
        start = time.perf_counter()
        conn.request(method, path, body, extra or headers)
        r = conn.getresponse()
        data = r.read()
        ms = (time.perf_counter() - start) * 1000
        if r.status != 200:
            raise SystemExit(f'serve_client.py: {method} {path}: {r.status} {data[:200]!r}')
        return data, ms

    # The page's first view, as its form starts (web/index.html), asked as soon as the server
    # printed its address: one figure, the first request of the run.
    defaults = ('min=0.95&class=same-file%2Csame-bytes%2Csame-picture%2Csimilar&confirm=1'
                '&keep=reference%2Cpixels%2Csize%2Cpath&turned=0&offset=0&limit=50')
    line('duplicates view of the first 50 groups, first view after the start (default settings)',
         [ask('GET', f'/api/duplicates?{defaults}')[1]])

    photo = open(args.photo, 'rb').read()
    uploads, hits = [], []
    for _ in range(args.repeat):
        data, ms = ask('POST', f'/api/query?k={args.repeat + 1}', photo, post)
        uploads.append(ms)
        hits = json.loads(data)['hits']
    line('query by upload of the 12 MP JPEG', uploads)

    generation = json.loads(ask('GET', '/api/info')[0])['generation']
    copies = [h['entry'] for h in hits if h['score'] == 1.0][:args.repeat]
    made = [ask('GET', f'/pic/{generation}/{e}')[1] for e in copies]
    line('thumbnail of the 12 MP JPEG, made', made)
    cached = [ask('GET', f'/pic/{generation}/{copies[0]}')[1] for _ in range(args.repeat * 10)]
    line('thumbnail of the 12 MP JPEG, from the cache', cached)

    # Each threshold a parameter set of its own: the server searches anew for it.
    computed = [ask('GET', f'/api/duplicates?min=0.95{k}1&limit=50')[1] for k in range(3)]
    line('duplicates view of the first 50 groups, other settings, searched cold', computed)
    paged = [ask('GET', '/api/duplicates?min=0.9501&limit=50')[1] for _ in range(args.repeat)]
    line('duplicates view of the first 50 groups, kept', paged)


if __name__ == '__main__':
    main()
