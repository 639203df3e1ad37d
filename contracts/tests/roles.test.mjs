import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { chain, ethers, mined, pageCode, reverts } from './fixture.mjs';

let c;
let page;
before(async () => {
  c = await chain({ formats: ['FLAC', 'MP3 320'] });
  page = await pageCode();
});
after(() => c.stop());

const admin = () => c.wallets[0];
const addr = (i) => c.wallets[i].address;

describe('roles', () => {
  it('the page reads each role through its own reader', async () => {
    await mined(c.roles(admin()).promoteModerator(addr(1)));
    const reader = new page.ChainRolesReader(c.contracts.roles, [c.url], fetch);
    assert.equal(await reader.roleOf(addr(0)), 'administrator');
    assert.equal(await reader.roleOf(addr(1)), 'moderator');
    assert.equal(await reader.roleOf(addr(2)), 'none');
    await mined(c.roles(admin()).demoteModerator(addr(1)));
    assert.equal(await reader.roleOf(addr(1)), 'none');
  });

  it('only administrators promote, demote and change administrators', async () => {
    const outsider = c.roles(c.wallets[3]);
    await reverts(outsider.promoteModerator(addr(4)), 'not an administrator');
    await mined(c.roles(admin()).promoteModerator(addr(3)));
    // A moderator is no administrator either.
    const moderator = c.roles(c.wallets[3]);
    for (const call of [
      moderator.promoteModerator(addr(4)),
      moderator.demoteModerator(addr(3)),
      moderator.addAdministrator(addr(4)),
      moderator.removeAdministrator(addr(0)),
      moderator.allowFormat('WAV'),
      moderator.retireFormat('FLAC'),
    ]) {
      await reverts(call, 'not an administrator');
    }
    await mined(c.roles(admin()).demoteModerator(addr(3)));
  });

  it('keeps the lists in step with promotions and demotions', async () => {
    const roles = c.roles(admin());
    for (const i of [5, 6, 7]) await mined(roles.promoteModerator(addr(i)));
    await reverts(roles.promoteModerator(addr(6)), 'already a moderator');
    await reverts(roles.promoteModerator(ethers.ZeroAddress), 'zero address');
    await mined(roles.demoteModerator(addr(5)));
    await reverts(roles.demoteModerator(addr(5)), 'not a moderator');
    assert.deepEqual([...(await roles.moderators())].sort(), [addr(6), addr(7)].sort());
    assert.equal(await roles.isModerator(addr(5)), false);
    assert.equal(await roles.isModerator(addr(7)), true);
    await mined(roles.demoteModerator(addr(6)));
    await mined(roles.demoteModerator(addr(7)));
    assert.deepEqual([...(await roles.moderators())], []);
  });

  it('an administrator can hand over, but the last one cannot leave', async () => {
    await reverts(c.roles(admin()).removeAdministrator(addr(0)), 'last administrator');
    await mined(c.roles(admin()).addAdministrator(addr(8)));
    await reverts(c.roles(admin()).addAdministrator(addr(8)), 'already an administrator');
    await mined(c.roles(c.wallets[8]).removeAdministrator(addr(0)));
    assert.deepEqual([...(await c.roles().administrators())], [addr(8)]);
    await reverts(c.roles(admin()).promoteModerator(addr(1)), 'not an administrator');
    await mined(c.roles(c.wallets[8]).addAdministrator(addr(0)));
    await mined(c.roles(admin()).removeAdministrator(addr(8)));
    assert.deepEqual([...(await c.roles().administrators())], [addr(0)]);
  });
});

describe('allowed formats', () => {
  // The page's own call data to the roles contract, sent as the page sends it.
  const adminCall = (fn, name) =>
    mined(admin().sendTransaction({ to: c.contracts.roles, value: 0, data: new ethers.Interface(page.ADMIN_ABI).encodeFunctionData(fn, [name]) }));
  const list = async () => [...(await c.roles().allowedFormats())];

  it('allows and retires names through the page\'s calls, keeping the order', async () => {
    await adminCall('allowFormat', 'WAV');
    await adminCall('allowFormat', 'MP3 V0');
    assert.deepEqual(await list(), ['FLAC', 'MP3 320', 'WAV', 'MP3 V0']);
    // Retired in other letters: the list's own spelling is what goes to the retired list.
    await adminCall('retireFormat', 'mp3 320');
    assert.deepEqual(await list(), ['FLAC', 'WAV', 'MP3 V0']);
    assert.deepEqual([...(await c.roles().retiredFormats())], ['MP3 320']);
    assert.equal(await c.roles().isAllowedFormat('wav'), true);
    assert.equal(await c.roles().isAllowedFormat('MP3 320'), false);
    // Positions stay right after the shift: the moved names retire cleanly.
    await adminCall('retireFormat', 'MP3 V0');
    await adminCall('retireFormat', 'FLAC');
    assert.deepEqual(await list(), ['WAV']);
  });

  it('refuses what the page refuses, for the same reasons', async () => {
    // Each name against the state above: WAV allowed; MP3 320, MP3 V0, FLAC retired.
    const cases = [
      { name: '', reason: 'format name is empty' },
      { name: 'wav', reason: 'format already allowed' },
      { name: 'Mp3 320', reason: 'format was retired' },
      { name: 'x'.repeat(65), reason: 'format name is too long' },
      // 64 characters but 128 bytes: counted in characters.
      { name: 'é'.repeat(64), reason: null },
      { name: 'é'.repeat(65), reason: 'format name is too long' },
      { name: 'A'.repeat(64), reason: null },
      { name: 'Opus 160', reason: null },
    ];
    for (const { name, reason } of cases) {
      const pageSays = page.checkNewFormat(name, await list(), [...(await c.roles().retiredFormats())]);
      assert.equal(pageSays.ok, reason === null, `page on ${JSON.stringify(name)}`);
      if (reason === null) await adminCall('allowFormat', name);
      else await reverts(adminCall('allowFormat', name), reason);
    }
    await reverts(adminCall('allowFormat', ' AAC'), 'format name has surrounding spaces');
    await reverts(adminCall('retireFormat', 'AAC'), 'format not allowed');
    await reverts(adminCall('retireFormat', 'FLAC'), 'format not allowed');
    assert.deepEqual(await list(), ['WAV', 'é'.repeat(64), 'A'.repeat(64), 'Opus 160']);
  });
});
