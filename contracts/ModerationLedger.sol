// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./Roles.sol";

/// Moderation decisions on submitted releases, keyed by content hash.
///
/// A moderator decides first, with an EIP-712 signature over the submission
/// record sent in their own transaction. A second moderator then agrees or
/// disagrees. Agreement stands, and the uploader may challenge it for
/// CHALLENGE_WINDOW_DAYS whole days; a disagreement or a challenge goes to an
/// administrator, whose resolution is final. An agreement nobody challenged
/// in time is settled by anyone. Settling credits every reviewer whose vote
/// matches the outcome; moderators claim their credits.
contract ModerationLedger {
    struct Submission {
        bytes32 contentHash;
        bytes32 cidHash;
        address uploader;
        uint256 submittedAt;
    }

    enum Status {
        None,
        Decided, // first decision made, waiting for the second review
        Confirmed, // the second review agreed; open to the uploader's challenge
        Disputed, // the second review disagreed; waiting for an administrator
        Challenged, // the uploader challenged the agreement; waiting for an administrator
        Settled // final
    }

    struct Decision {
        Status status;
        bool approved; // the outcome in force
        bytes32 cidHash;
        address uploader;
        uint256 submittedAt;
        address firstModerator;
        bool firstApprove;
        uint64 decidedAt;
        address secondModerator;
        bool secondApprove;
        uint64 reviewedAt;
        uint64 challengedAt;
        address resolver;
        uint64 settledAt;
    }

    uint256 public constant CHALLENGE_WINDOW_DAYS = 7;
    uint256 private constant DAY = 86400;
    // Half the secp256k1 group order: a larger s is the malleable twin of a valid signature.
    uint256 private constant HALF_N = 0x7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0;

    bytes32 private constant DOMAIN_TYPEHASH =
        keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    bytes32 private constant SUBMISSION_TYPEHASH =
        keccak256("Submission(bytes32 contentHash,bytes32 cidHash,address uploader,uint256 submittedAt)");

    Roles public immutable roles;
    mapping(bytes32 => Decision) private decisions;
    mapping(address => uint256) public credits;
    mapping(address => uint256) public claimedCredits;

    event Decided(bytes32 indexed contentHash, address indexed moderator, bool approve, bytes32 cidHash, address uploader);
    event SecondReview(bytes32 indexed contentHash, address indexed moderator, bool approve);
    event Disagreement(bytes32 indexed contentHash, address firstModerator, address secondModerator);
    event Challenged(bytes32 indexed contentHash, address indexed uploader);
    event Settled(bytes32 indexed contentHash, bool approved, address resolver);
    event CreditsClaimed(address indexed moderator, uint256 amount);

    constructor(Roles roles_) {
        roles = roles_;
    }

    function DOMAIN_SEPARATOR() public view returns (bytes32) {
        return keccak256(
            abi.encode(DOMAIN_TYPEHASH, keccak256("ModerationLedger"), keccak256("1"), block.chainid, address(this))
        );
    }

    /// The EIP-712 digest a moderator signs for a submission.
    function submissionDigest(Submission calldata s) public view returns (bytes32) {
        bytes32 structHash =
            keccak256(abi.encode(SUBMISSION_TYPEHASH, s.contentHash, s.cidHash, s.uploader, s.submittedAt));
        return keccak256(abi.encodePacked("\x19\x01", DOMAIN_SEPARATOR(), structHash));
    }

    function decide(Submission calldata submission, bool approve, bytes calldata signature) external {
        requireModerator();
        require(submission.contentHash != bytes32(0), "no content hash");
        require(submission.uploader != address(0), "no uploader");
        require(msg.sender != submission.uploader, "moderators cannot decide their own upload");
        // The signature covers the record but not the vote: only its signer may send it.
        require(recover(submissionDigest(submission), signature) == msg.sender, "signature is not the sender's");
        Decision storage d = decisions[submission.contentHash];
        require(d.status == Status.None, "already decided");
        d.status = Status.Decided;
        d.approved = approve;
        d.cidHash = submission.cidHash;
        d.uploader = submission.uploader;
        d.submittedAt = submission.submittedAt;
        d.firstModerator = msg.sender;
        d.firstApprove = approve;
        d.decidedAt = uint64(block.timestamp);
        emit Decided(submission.contentHash, msg.sender, approve, submission.cidHash, submission.uploader);
    }

    function secondReview(bytes32 contentHash, bool approve) external {
        requireModerator();
        Decision storage d = decisions[contentHash];
        require(d.status == Status.Decided, "not waiting for a second review");
        require(msg.sender != d.uploader, "moderators cannot decide their own upload");
        require(msg.sender != d.firstModerator, "the second review needs another moderator");
        d.secondModerator = msg.sender;
        d.secondApprove = approve;
        d.reviewedAt = uint64(block.timestamp);
        emit SecondReview(contentHash, msg.sender, approve);
        if (approve == d.firstApprove) {
            d.status = Status.Confirmed;
        } else {
            d.status = Status.Disputed;
            emit Disagreement(contentHash, d.firstModerator, msg.sender);
        }
    }

    function challenge(bytes32 contentHash) external {
        Decision storage d = decisions[contentHash];
        require(d.status == Status.Confirmed, "not open to a challenge");
        require(msg.sender == d.uploader, "only the uploader may challenge");
        require(challengeWindowOpen(d), "the challenge window has closed");
        d.status = Status.Challenged;
        d.challengedAt = uint64(block.timestamp);
        emit Challenged(contentHash, msg.sender);
    }

    /// An administrator's final word on a disputed or challenged release.
    function resolve(bytes32 contentHash, bool approve) external {
        require(roles.isAdministrator(msg.sender), "not an administrator");
        Decision storage d = decisions[contentHash];
        require(d.status == Status.Disputed || d.status == Status.Challenged, "nothing to resolve");
        require(
            msg.sender != d.uploader && msg.sender != d.firstModerator && msg.sender != d.secondModerator,
            "administrators cannot resolve their own case"
        );
        d.resolver = msg.sender;
        settleAs(contentHash, d, approve);
    }

    /// Settles an agreement once its challenge window has closed.
    function settle(bytes32 contentHash) external {
        Decision storage d = decisions[contentHash];
        require(d.status == Status.Confirmed, "not waiting to be settled");
        require(!challengeWindowOpen(d), "the challenge window is still open");
        settleAs(contentHash, d, d.approved);
    }

    function claimCredits() external returns (uint256 amount) {
        amount = credits[msg.sender];
        require(amount != 0, "no credits to claim");
        credits[msg.sender] = 0;
        claimedCredits[msg.sender] += amount;
        emit CreditsClaimed(msg.sender, amount);
    }

    function decisionOf(bytes32 contentHash) external view returns (Decision memory) {
        return decisions[contentHash];
    }

    /// Approved and not in question: the page lists such a release as published.
    function isPublished(bytes32 contentHash) external view returns (bool) {
        Decision storage d = decisions[contentHash];
        return d.approved && (d.status == Status.Decided || d.status == Status.Confirmed || d.status == Status.Settled);
    }

    function settleAs(bytes32 contentHash, Decision storage d, bool approve) private {
        d.status = Status.Settled;
        d.approved = approve;
        d.settledAt = uint64(block.timestamp);
        if (d.firstApprove == approve) credits[d.firstModerator] += 1;
        if (d.secondApprove == approve) credits[d.secondModerator] += 1;
        emit Settled(contentHash, approve, d.resolver);
    }

    /// Open while fewer than CHALLENGE_WINDOW_DAYS whole days have passed since the agreement.
    function challengeWindowOpen(Decision storage d) private view returns (bool) {
        return (block.timestamp - d.reviewedAt) / DAY < CHALLENGE_WINDOW_DAYS;
    }

    /// Administrators moderate too.
    function requireModerator() private view {
        require(roles.isModerator(msg.sender) || roles.isAdministrator(msg.sender), "not a moderator");
    }

    function recover(bytes32 digest, bytes calldata signature) private pure returns (address) {
        require(signature.length == 65, "signature is not 65 bytes");
        bytes32 r = bytes32(signature[0:32]);
        bytes32 s = bytes32(signature[32:64]);
        uint8 v = uint8(signature[64]);
        if (v < 27) v += 27;
        require(v == 27 || v == 28, "bad signature recovery id");
        require(uint256(s) <= HALF_N, "malleable signature");
        address signer = ecrecover(digest, v, r, s);
        require(signer != address(0), "bad signature");
        return signer;
    }
}
