// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import "./AllowedFormats.sol";

/// Who administers and who moderates. Administrators promote and demote
/// moderators, add and remove administrators, and keep the allowed formats.
/// The deployer is the first administrator.
contract Roles is AllowedFormats {
    address[] private administratorList;
    address[] private moderatorList;
    // Account => position in its list plus one (0: not in it).
    mapping(address => uint256) private administratorAt;
    mapping(address => uint256) private moderatorAt;

    event AdministratorAdded(address indexed account, address indexed by);
    event AdministratorRemoved(address indexed account, address indexed by);
    event ModeratorPromoted(address indexed account, address indexed by);
    event ModeratorDemoted(address indexed account, address indexed by);

    modifier onlyAdministrator() {
        require(administratorAt[msg.sender] != 0, "not an administrator");
        _;
    }

    constructor() {
        push(administratorList, administratorAt, msg.sender);
        emit AdministratorAdded(msg.sender, msg.sender);
    }

    function isAdministrator(address account) external view returns (bool) {
        return administratorAt[account] != 0;
    }

    function isModerator(address account) external view returns (bool) {
        return moderatorAt[account] != 0;
    }

    function administrators() external view returns (address[] memory) {
        return administratorList;
    }

    function moderators() external view returns (address[] memory) {
        return moderatorList;
    }

    function promoteModerator(address account) external onlyAdministrator {
        require(account != address(0), "zero address");
        require(moderatorAt[account] == 0, "already a moderator");
        push(moderatorList, moderatorAt, account);
        emit ModeratorPromoted(account, msg.sender);
    }

    function demoteModerator(address account) external onlyAdministrator {
        require(moderatorAt[account] != 0, "not a moderator");
        remove(moderatorList, moderatorAt, account);
        emit ModeratorDemoted(account, msg.sender);
    }

    function addAdministrator(address account) external onlyAdministrator {
        require(account != address(0), "zero address");
        require(administratorAt[account] == 0, "already an administrator");
        push(administratorList, administratorAt, account);
        emit AdministratorAdded(account, msg.sender);
    }

    function removeAdministrator(address account) external onlyAdministrator {
        require(administratorAt[account] != 0, "not an administrator");
        // Nobody could ever administer again.
        require(administratorList.length > 1, "last administrator");
        remove(administratorList, administratorAt, account);
        emit AdministratorRemoved(account, msg.sender);
    }

    function requireFormatAdmin() internal view override {
        require(administratorAt[msg.sender] != 0, "not an administrator");
    }

    function push(address[] storage list, mapping(address => uint256) storage position, address account) private {
        list.push(account);
        position[account] = list.length;
    }

    function remove(address[] storage list, mapping(address => uint256) storage position, address account) private {
        uint256 i = position[account] - 1;
        address last = list[list.length - 1];
        list[i] = last;
        position[last] = i + 1;
        list.pop();
        delete position[account];
    }
}
