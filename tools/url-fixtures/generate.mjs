// Writes url-cases.json: what the web's URL parser (Node's URL) makes of each
// input, for base/tests/url_test.cpp. Run by hand after adding cases:
//   node tools/url-fixtures/generate.mjs
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const cases = [
  // plain, case and default ports
  'http://127.0.0.1/ipfs/bafy',
  'HTTP://LocalHost:8080/ipfs/Qm/a.flac',
  'https://Gateway.Example.NET:443/ipfs/x',
  'http://example.com:80/',
  'http://example.com:0080/a',
  'https://example.com:80/',
  'ws://h:80/', 'wss://h:443/', 'ftp://h:21/x', 'ftp://h:22/x',
  'http://h:65535/', 'http://h:65536/', 'http://h:99999999999999999999/', 'http://h:8a/', 'http://h:/x',
  'http://h', 'https://h?q', 'https://h#f', 'http://h:8080',
  // dot segments
  'http://h/a/./b/../c', 'http://h/a/b/..', 'http://h/a/b/.', 'http://h/../../x', 'http://h/a/%2e%2E/b',
  'http://h/a/.%2e', 'http://h/a/%2e/b', 'http://h/ipfs/../etc/passwd', 'http://h/ipfs/..%2f..%2fx',
  'http://h/a/...', 'http://h//a//b', 'http://h/a/..?q', 'http://h/a/.#f',
  // backslashes in special schemes, not in others
  'http:\\\\h\\ipfs\\x', 'https://h\\@evil.example/ipfs/x', 'http://127.0.0.1\\ipfs\\abc',
  'foo://h\\a\\b', 'http:/h/x', 'http:h/x', 'https:///h/x', 'http:////h//x',
  // userinfo
  'https://user@h/ipfs/x', 'https://user:pass@h/', 'https://:pass@h/', 'https://@h/', 'https://:@h/',
  'http://a@b@h/', 'http://a:b:c@h/', 'http://u%20s:p%40ss@h/', 'http://ü:é@h/', 'http://a b:c<d@h/',
  'http://@/', 'http://user@/x', 'http://[::1]@h/',
  // IPv4 forms
  'http://0x7f.1/', 'http://0x7f000001/', 'http://2130706433/', 'http://017700000001/', 'http://127.1/',
  'http://127.0.0.1./', 'http://127.0.0.1../', 'http://1.2.3.4.5/', 'http://256.0.0.1/', 'http://1.256/',
  'http://1.2.65536/', 'http://4294967295/', 'http://4294967296/', 'http://0x100000000/', 'http://08/',
  'http://09.1/', 'http://0x/', 'http://0xg/', 'http://1.2.3.0x/', 'http://a.1/', 'http://1.a/', 'http://1..2/',
  'http://%31%32%37.0.0.1/', 'http://127.0.0.%31/',
  // IPv6
  'http://[::1]/', 'http://[::1]:8080/ipfs/x', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:2::3:0]/',
  'http://[::ffff:127.0.0.1]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[::1::2]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[::1.2.3]/', 'http://[::01.2.3.4]/', 'http://[:1]/', 'http://[1:]/',
  'http://[ABCD:EF::]/', 'http://[::1/', 'http://[::1]x/', 'http://[0:1:0:0:1:0:0:0]/', 'http://[g::]/',
  // hosts
  'http://EXAMPLE.com/', 'http://ex%41mple.com/', 'http://a%2fb/', 'http://a b/', 'http://a<b/', 'http://a^b/',
  'http://a|b/', 'http://a%00b/', 'http://%/', 'http://a%zz/', 'http:///x', 'http://./', 'http://../',
  'http://a..b/', 'http://h./x', 'http://ex_ample-1.com/', "http://a!$&'()*+,;=b/", 'http://a~b/', 'http://a{b}/',
  // percent-encoding of path, query and fragment
  'http://h/a b/c"d<e>f`g{h}i^j|k', "http://h/?a b\"c'd<e>f`g#h i\"j<k>l`m", 'foo://h/?a\'b',
  'http://h/%zz/%4a', 'http://h/ü/€', 'http://h/?ü', 'http://h/#ü', 'http://h/a?b?c#d#e', 'http://h/a\x7fb',
  'http://h/a\x01b?\x02#\x03', 'http://h/?', 'http://h/#', 'http://h/a\\b?c\\d#e\\f',
  // whitespace and controls
  '  http://h/x  ', '\x00\x1fhttp://h/x\x1f ', 'ht\ttp://h/\nx\r', 'http://h/a\t b', 'http://h /',
  // other schemes, opaque paths, relative input
  'mailto:someone@example.com', 'data:text/plain,hi there', 'javascript:alert(1)', 'foo://h/ipfs/x',
  'foo://user:pw@H:99/A', 'foo:///x', 'foo://', 'foo:', 'foo:/a/../b', 'foo://h/a/../b', 'foo://[::1]/',
  'foo://a b/', 'foo://a%zzb/', 'foo://256/..', 'mailto:/%2E%2e', 'foo://h/a/..', 'foo://h/..#x', 'foo:/a/..', 'foo:/.//p', 'web+x://h/', 'a1+-.b://h/', '/ipfs/x', 'ipfs/x', '//h/ipfs/x', '',
  '1http://h/', 'http', 'http:', 'https:', 'ftp://user@h/x',
  'file:///etc/passwd', 'file://localhost/x', 'file://h/x', 'file:/x', 'file:x', 'file:c:/x', 'file:///C|/a/../..',
  'file://C:/x', 'file:\\\\h\\x', 'file:', 'file://H%41/x',
  // shapes the download rule looks at
  'http://localhost:15001/ipfs/bafybeigdyrzt5/sub/dir%20x/a.flac?filename=a.flac',
  'https://gateway.quillmarsh.net/ipfs/Qm123/../x', 'https://gateway.quillmarsh.net/IPFS/Qm',
  'https://gateway.quillmarsh.net./ipfs/Qm', 'https://gateway.quillmarsh.net:8443/ipfs/Qm',
  'http://127.0.0.1:18080/ipfs//x', 'http://0177.0.0.1/ipfs/x', 'http://LOCALHOST/ipfs/x',
];

const results = cases.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, failure: true };
  }
  return {
    input,
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
  };
});

const out = fileURLToPath(new URL('./url-cases.json', import.meta.url));
writeFileSync(out, JSON.stringify(results, null, 1) + '\n');
console.log(`${results.length} cases written to ${out}`);
