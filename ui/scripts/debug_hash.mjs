// Prints the check value of a debug password for QUINDREL_DEBUG_HASH (cmake -D...):
// QUINDREL_DEBUG_PASSWORD=... node ui/scripts/debug_hash.mjs
import { pbkdf2Sync, randomBytes } from 'node:crypto';

const password = process.env.QUINDREL_DEBUG_PASSWORD;
if (!password) {
  console.error('QUINDREL_DEBUG_PASSWORD must hold the password');
  process.exit(2);
}
const iterations = 100000;
const salt = randomBytes(16);
const hash = pbkdf2Sync(password, salt, iterations, 32, 'sha256');
console.log(`${iterations}:${salt.toString('hex')}:${hash.toString('hex')}`);
