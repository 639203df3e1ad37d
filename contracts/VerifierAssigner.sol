// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./PinnerRegistry.sol";

/// Pinners commit to a verification candidate before verifiers are assigned.
/// Only a wallet with a node bound in the pinner registry may commit; a new
/// commitment replaces the wallet's previous one.
contract VerifierAssigner {
    struct Commitment {
        bytes32 commitment;
        uint64 blockNumber;
    }

    PinnerRegistry public immutable registry;
    mapping(address => Commitment) private commitments;

    event CandidateCommitted(address indexed pinner, bytes32 commitment);

    constructor(PinnerRegistry registry_) {
        registry = registry_;
    }

    function commitCandidate(bytes32 commitment) external {
        require(commitment != bytes32(0), "empty commitment");
        require(registry.peerOf(msg.sender).length != 0, "no node is bound to this wallet");
        commitments[msg.sender] = Commitment(commitment, uint64(block.number));
        emit CandidateCommitted(msg.sender, commitment);
    }

    function commitmentOf(address pinner) external view returns (bytes32 commitment, uint256 blockNumber) {
        Commitment storage c = commitments[pinner];
        return (c.commitment, c.blockNumber);
    }
}
