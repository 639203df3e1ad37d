// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./Roles.sol";

/// IPFS nodes bound to wallets, and the network's published node endpoints
/// by kind ("KuboMultiaddr", "ReconMultiaddr").
///
/// A bind carries the node's Ed25519 signature of the bind statement, its
/// public key mapped onto Wei25519, and its peer id. This registry checks
/// that the three agree (the peer id embeds the key, the point lies on the
/// curve and maps back to the key) but does not verify the Ed25519
/// signature itself: it logs it for whoever reads the binding.
contract PinnerRegistry {
    // 2^255 - 19 and Wei25519's a, b and A/3.
    uint256 private constant P = 0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed;
    uint256 private constant WEI_A = 0x2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa984914a144;
    uint256 private constant WEI_B = 0x7b425ed097b425ed097b425ed097b425ed097b425ed097b4260b5e9c7710c864;
    uint256 private constant DELTA = 0x2aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad2451;
    // Identity multihash of 36 bytes holding the libp2p protobuf of an Ed25519 key.
    bytes6 private constant PEER_ID_PREFIX = 0x002408011220;

    Roles public immutable roles;
    mapping(address => bytes) private peers;
    mapping(bytes32 => address) private wallets;
    mapping(bytes32 => string[]) private endpointLists;

    event Bound(address indexed wallet, bytes peerId, uint256 r, uint256 s);
    event EndpointsSet(string kind, string[] list);

    constructor(Roles roles_) {
        roles = roles_;
    }

    function bind(uint256 r, uint256 s, uint256[5] calldata extKpub, bytes calldata peerId) external {
        requireMatchingKey(extKpub, peerId);
        // One node per wallet and one wallet per node: a new binding replaces both sides' old ones.
        bytes32 id = keccak256(peerId);
        address previousWallet = wallets[id];
        if (previousWallet != address(0)) delete peers[previousWallet];
        bytes memory previousPeer = peers[msg.sender];
        if (previousPeer.length != 0) delete wallets[keccak256(previousPeer)];
        peers[msg.sender] = peerId;
        wallets[id] = msg.sender;
        emit Bound(msg.sender, peerId, r, s);
    }

    /// The peer id bound to a wallet, empty when none.
    function peerOf(address wallet) external view returns (bytes memory) {
        return peers[wallet];
    }

    function walletOf(bytes calldata peerId) external view returns (address) {
        return wallets[keccak256(peerId)];
    }

    function endpoints(string calldata kind) external view returns (string[] memory) {
        return endpointLists[keccak256(bytes(kind))];
    }

    function setEndpoints(string calldata kind, string[] calldata list) external {
        require(roles.isAdministrator(msg.sender), "not an administrator");
        string[] storage stored = endpointLists[keccak256(bytes(kind))];
        while (stored.length != 0) stored.pop();
        for (uint256 i = 0; i < list.length; i++) stored.push(list[i]);
        emit EndpointsSet(kind, list);
    }

    function requireMatchingKey(uint256[5] calldata extKpub, bytes calldata peerId) private pure {
        require(peerId.length == 38 && bytes6(peerId[0:6]) == PEER_ID_PREFIX, "peer id is not an Ed25519 identity");
        bytes32 key = bytes32(peerId[6:38]);
        require(uint256(key) == extKpub[4], "public key does not match the peer id");
        require(extKpub[2] == 0 && extKpub[3] == 0, "unexpected key entries");
        uint256 x = extKpub[0];
        uint256 y = extKpub[1];
        require(x < P && y < P, "key point out of range");
        uint256 rhs = addmod(addmod(mulmod(mulmod(x, x, P), x, P), mulmod(WEI_A, x, P), P), WEI_B, P);
        require(mulmod(y, y, P) == rhs, "key point is not on the curve");
        // The point's x is u + A/3 with Montgomery u = (1 + y) / (1 - y), y the Edwards y of the key.
        uint256 ey = edwardsY(key);
        uint256 u = addmod(x, P - DELTA, P);
        require(mulmod(u, addmod(1, P - ey, P), P) == addmod(1, ey, P), "key point does not match the key");
    }

    /// The key's y as Ed25519 encodes it: little-endian, the top bit the sign of x.
    function edwardsY(bytes32 key) private pure returns (uint256 y) {
        for (uint256 i = 0; i < 32; i++) {
            y |= uint256(uint8(key[i])) << (8 * i);
        }
        y &= (uint256(1) << 255) - 1;
        y %= P;
    }
}
