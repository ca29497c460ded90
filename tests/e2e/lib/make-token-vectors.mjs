// Makes tests/data/tokens/vectors.json: tokens signed by an independent JWT library (jose)
// with the keys whose public halves are beside it, for the hub's unit tests of token
// verification. Run once by hand with the private keys (openssl genpkey) in a folder:
//   node lib/make-token-vectors.mjs DIR_WITH_id_rsa.pem_id_ec.pem_id_ed.pem_id_other.pem
import fs from 'node:fs';
import path from 'node:path';
import { createPrivateKey, createPublicKey, createHmac } from 'node:crypto';
import { SignJWT, exportJWK } from 'jose';

const dir = process.argv[2];
const out = new URL('../../data/tokens/', import.meta.url).pathname;
const key = (name) => createPrivateKey(fs.readFileSync(path.join(dir, `id_${name}.pem`)));
const rsa = key('rsa');
const ec = key('ec');
const ed = key('ed');
const other = key('other');
const secret = 'an HS256 secret of more than 32 bytes, for tests';
const now = 1700000000;
const sub = 'ab'.repeat(20);
const b64 = (s) => Buffer.from(s).toString('base64url');

const sign = (claims, alg, k, header = {}, options = {}) =>
  new SignJWT(claims).setProtectedHeader({ alg, ...header }).sign(
    alg.startsWith('HS') ? new TextEncoder().encode(k) : k, options);
const base = { sub, exp: now + 600, iat: now - 10 };
const raw = (header, claims, sig = '') => `${b64(JSON.stringify(header))}.${b64(JSON.stringify(claims))}.${sig}`;

const hsToken = await sign({ ...base, networks: ['room-1', 'team-*'] }, 'HS256', secret);
const [h, p, s] = hsToken.split('.');
const rsPub = fs.readFileSync(path.join(out, 'rsa.pub.pem'), 'utf8');
const hmacWithPem = (() => {
  const header = b64(JSON.stringify({ alg: 'HS256' }));
  const body = b64(JSON.stringify(base));
  const mac = createHmac('sha256', rsPub).update(`${header}.${body}`).digest('base64url');
  return `${header}.${body}.${mac}`;
})();

// [name, token, expected error, sub on success]
const vectors = [
  ['HS256', hsToken, 'none'],
  ['RS256', await sign(base, 'RS256', rsa), 'none'],
  ['ES256', await sign(base, 'ES256', ec), 'none'],
  ['EdDSA', await sign(base, 'EdDSA', ed), 'none'],
  ['ES256 by kid', await sign(base, 'ES256', ec, { kid: 'ec-1' }), 'none'],
  ['ES256 unknown kid', await sign(base, 'ES256', ec, { kid: 'nope' }), 'unknown key'],
  ['expired', await sign({ ...base, exp: now - 6 }, 'ES256', ec), 'expired'],
  ['expired within leeway', await sign({ ...base, exp: now - 3 }, 'ES256', ec), 'none'],
  ['not yet valid', await sign({ ...base, nbf: now + 60 }, 'ES256', ec), 'not yet valid'],
  ['nbf within leeway', await sign({ ...base, nbf: now + 3 }, 'ES256', ec), 'none'],
  ['issued in the future', await sign({ ...base, iat: now + 60 }, 'ES256', ec), 'not yet valid'],
  ['wrong issuer', await sign({ ...base, iss: 'someone-else', aud: 'hub' }, 'ES256', ec), 'wrong issuer', 'issuer'],
  ['no issuer', await sign(base, 'EdDSA', ed), 'wrong issuer', 'issuer'],
  ['right issuer and audience', await sign({ ...base, iss: 'backend', aud: ['x', 'hub'] }, 'EdDSA', ed), 'none', 'issuer'],
  ['wrong audience', await sign({ ...base, iss: 'backend', aud: 'other' }, 'EdDSA', ed), 'wrong audience', 'issuer'],
  ['tampered payload', `${h}.${b64(JSON.stringify({ ...base, networks: ['*'] }))}.${s}`, 'bad signature'],
  ['another key', await sign(base, 'ES256', other), 'bad signature'],
  ['RS256 signature, ES256 header', `${b64('{"alg":"ES256"}')}.${(await sign(base, 'RS256', rsa)).split('.').slice(1).join('.')}`, 'bad signature'],
  ['alg none', raw({ alg: 'none' }, base), 'algorithm'],
  ['alg none with a signature', raw({ alg: 'none' }, base, s), 'algorithm'],
  ['HS256 with the public key as secret', hmacWithPem, 'bad signature'],
  ['HS512', await sign(base, 'HS512', secret + secret), 'algorithm'],
  ['crit header', await sign(base, 'ES256', ec, { crit: ['urn:x'], 'urn:x': 1 }, { crit: { 'urn:x': true } }), 'algorithm'],
  ['no exp', await sign({ sub, iat: now }, 'ES256', ec), 'bad claims'],
  ['exp a string', await sign({ ...base, exp: String(now + 600) }, 'ES256', ec), 'bad claims'],
  ['no sub', await sign({ exp: now + 600 }, 'ES256', ec), 'bad claims'],
  ['networks not an array', await sign({ ...base, networks: 'room-1' }, 'ES256', ec), 'bad claims'],
  ['networks with a number', await sign({ ...base, networks: ['a', 1] }, 'ES256', ec), 'bad claims'],
  ['two parts', `${h}.${p}`, 'malformed'],
  ['four parts', `${hsToken}.x`, 'malformed'],
  ['padding in base64url', `${h}=.${p}.${s}`, 'malformed'],
  ['standard base64 letters', `${h}.${p.replace(/-/g, '+')}+.${s}`, 'malformed'],
  ['header not JSON', `${b64('{"alg":"HS256"')}.${p}.${s}`, 'malformed'],
  ['duplicate alg', `${b64('{"alg":"none","alg":"HS256"}')}.${p}.${s}`, 'malformed'],
  ['empty signature', `${h}.${p}.`, 'bad signature'],
  ['8 KiB token', await sign({ ...base, pad: 'x'.repeat(8192) }, 'HS256', secret), 'malformed'],
  // Times no issuer means, and far enough out to overflow the wait for the expiry.
  ['exp on the last second of 9999', await sign({ ...base, exp: 253402300799 }, 'HS256', secret), 'none'],
  ['exp past the year 9999', await sign({ ...base, exp: 253402300800 }, 'HS256', secret), 'bad claims'],
  ['exp 1e300', await sign({ ...base, exp: 1e300 }, 'HS256', secret), 'bad claims'],
  ['exp negative', await sign({ ...base, exp: -1 }, 'HS256', secret), 'bad claims'],
  ['nbf 1e300', await sign({ ...base, nbf: 1e300 }, 'HS256', secret), 'bad claims'],
  ['iat beyond int64 milliseconds', await sign({ ...base, iat: 1e16 }, 'HS256', secret), 'bad claims'],
];

const jwks = { keys: [] };
for (const [kid, k] of [['rsa-1', rsa], ['ec-1', ec], ['ed-1', ed]]) {
  const jwk = await exportJWK(createPublicKey(k));
  jwks.keys.push({ ...jwk, kid, use: 'sig' });
}
fs.writeFileSync(path.join(out, 'jwks.json'), JSON.stringify(jwks, null, 2) + '\n');
fs.writeFileSync(
  path.join(out, 'vectors.json'),
  JSON.stringify({ now, sub, secret, issuer: 'backend', audience: 'hub', vectors }, null, 1) + '\n');
console.log(`${vectors.length} vectors`);
